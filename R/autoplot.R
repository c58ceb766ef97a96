# ggplot2 versions of the plot methods, registered for ggplot2::autoplot when ggplot2 is loaded
# (ggplot2 is suggested, never imported): the same panels as plot() draws, as facets of one
# plot with a free y scale each, on the time base of the input. A Date or POSIXct index gives a
# date scale with the ticks of the base plots' calendar axis. And the time-varying spectrum of
# a tv_ar fit as a data frame, for users who draw it themselves.

# The time-varying log10 power spectrum, one row per usable block and frequency.
tv_ar_spectrum <- function(object, nf = 201L) {
  if (!inherits(object, "tv_ar")) {
    arg_error(sys.call(), "`object` must be a tv_ar fit, not ", class(object)[1L])
  }
  nf <- check_count(nf, "nf", lower = 2, upper = 1e5)
  s <- tv_ar_log_spectrum(object, nf)
  nb <- object$nblocks
  used <- which(seq_len(nb) >= tv_ar_first_block(object))
  first <- (used - 1L) * object$span + 1L
  times <- block_times(result_time_base(object), first)
  rows <- rep(seq_along(used), times = nf)
  data.frame(time = times[rows], block = used[rows],
             frequency = rep(s$frequency, each = length(used)),
             log_power = as.vector(s$log_spectrum[used, , drop = FALSE]))
}

autoplot.pf_trend <- function(object, col = "steelblue", main = NULL, xlab = "Time",
                              ylab = NULL, ...) {
  check_no_dots(...)
  need_ggplot2()
  tb <- result_time_base(object)
  tt <- numeric_time(tb, seq_len(object$nobs))
  title <- sprintf("Trend model, %s system noise: smoothed level", pf_noise_label(object$noise))
  bands <- gg_bands(tt, quantile_matrix(object$quantiles), tb, NULL)
  points <- data.frame(time = gg_time(tb, tt), value = as.numeric(object$y), what = "data")
  gg_band_layers(bands, col) +
    ggplot2::geom_point(gg_aes(x = "time", y = "value", colour = "what"), data = points,
                        size = 0.8, na.rm = TRUE) +
    gg_band_scales(col, "data") +
    gg_time_scale(tb) +
    gg_labs(title, main, xlab, ylab)
}

autoplot.pf_nonlinear <- function(object, true_state = NULL,
                                  which = c("observations", "state"), col = "steelblue",
                                  main = NULL, xlab = "Time", ylab = NULL, ...) {
  check_no_dots(...)
  need_ggplot2()
  check_true_state(true_state, object$nobs)
  which <- unique(vapply(which, check_choice, character(1), c("observations", "state"),
                         "which"))
  titles <- c(observations = "Observations",
              state = "Smoothed state: median and 68/95/99.7 % bands")
  panel_of <- function(w) factor(titles[[w]], levels = unname(titles[which]))
  tb <- result_time_base(object)
  tt <- numeric_time(tb, seq_len(object$nobs))
  p <- ggplot2::ggplot()
  if ("observations" %in% which) {
    obs <- data.frame(time = gg_time(tb, tt), value = as.numeric(object$y),
                      panel = panel_of("observations"))
    p <- p + ggplot2::geom_line(gg_aes(x = "time", y = "value"), data = obs, colour = "grey25")
  }
  if ("state" %in% which) {
    panel <- panel_of("state")
    bands <- gg_bands(tt, quantile_matrix(object$quantiles), tb, panel)
    p <- gg_band_layers(bands, col, p)
    if (!is.null(true_state)) {
      truth <- data.frame(time = gg_time(tb, tt), value = as.numeric(true_state),
                          what = "true state", panel = panel)
      p <- p + ggplot2::geom_point(gg_aes(x = "time", y = "value", colour = "what"),
                                   data = truth, size = 0.8)
    }
    p <- p + gg_band_scales(col, if (!is.null(true_state)) "true state", "firebrick")
  }
  p + ggplot2::facet_wrap(ggplot2::vars(!!as.name("panel")), ncol = 1L, scales = "free_y") +
    gg_time_scale(tb) +
    gg_labs("Nonlinear benchmark model", main, xlab, ylab)
}

autoplot.tv_ar <- function(object, which = c("both", "spectrum", "parcor"), nf = 201L,
                           col = NULL, main = NULL, xlab = "Time", ylab = NULL, ...) {
  check_no_dots(...)
  need_ggplot2()
  which <- check_choice(which, c("both", "spectrum", "parcor"), "which")
  nf <- check_count(nf, "nf", lower = 2, upper = 1e5)
  shown <- if (which == "both") c("spectrum", "parcor") else which
  if (object$order == 0L) shown <- setdiff(shown, "parcor")
  if (!length(shown)) stop("a tv_ar fit of order 0 has no PARCOR coefficients", call. = FALSE)
  titles <- c(spectrum = paste(tv_ar_spectrum_title(object),
                               "(frequency in cycles per observation)"),
              parcor = "PARCOR coefficients by block")
  levels <- unname(titles[shown])
  tb <- result_time_base(object)
  # The blocks as plot() draws them: at the centre of their observations.
  tt <- numeric_time(tb, seq_along(object$y))
  step <- time_step(tt)
  nb <- object$nblocks
  used <- seq_len(nb) >= tv_ar_first_block(object)
  centre <- tt[(seq_len(nb) - 1L) * object$span + 1L] + (object$span - 1) * step / 2
  p <- ggplot2::ggplot()
  if ("spectrum" %in% shown) {
    s <- tv_ar_log_spectrum(object, nf)
    rows <- rep(which(used), times = nf)
    spectrum <- data.frame(time = gg_time(tb, centre[rows]),
                       frequency = rep(s$frequency, each = sum(used)),
                       log_power = as.vector(s$log_spectrum[used, , drop = FALSE]),
                       panel = factor(titles[["spectrum"]], levels = levels))
    pal <- if (is.null(col)) grDevices::hcl.colors(64L, "YlOrRd", rev = TRUE) else col
    p <- p + ggplot2::geom_tile(gg_aes(x = "time", y = "frequency", fill = "log_power"),
                                data = spectrum, width = object$span * step,
                                height = 0.5 / (nf - 1)) +
      ggplot2::scale_fill_gradientn(colours = pal, name = "log10\npower")
    zlim <- base::range(spectrum$log_power, finite = TRUE)
    if (sum(used) > 1L && zlim[2L] > zlim[1L]) {
      p <- p + ggplot2::geom_contour(gg_aes(x = "time", y = "frequency", z = "log_power"),
                                     data = spectrum, bins = 8L, colour = "grey20",
                                     linewidth = 0.3)
    }
  }
  if ("parcor" %in% shown) {
    k <- object$order
    pc <- unclass(object$parcor)[used, , drop = FALSE]
    panel <- factor(titles[["parcor"]], levels = levels)
    parcor <- data.frame(time = rep(gg_time(tb, centre[used]), times = k),
                         value = as.vector(pc),
                         lag = factor(rep(paste("lag", seq_len(k)), each = sum(used)),
                                      levels = paste("lag", seq_len(k))),
                         panel = panel)
    limits <- data.frame(value = c(-0.95, 0, 0.95), panel = panel)
    p <- p + ggplot2::geom_hline(gg_aes(yintercept = "value"), data = limits,
                                 colour = "grey70", linetype = 3)
    if (sum(used) > 1L) {
      p <- p + ggplot2::geom_line(gg_aes(x = "time", y = "value", colour = "lag"),
                                  data = parcor, linewidth = 0.8)
    } else {
      # One block: its coefficients hold over the whole block.
      half <- (object$span - 1) * step / 2
      parcor$start <- gg_time(tb, centre[used] - half)
      parcor$end <- gg_time(tb, centre[used] + half)
      p <- p + ggplot2::geom_segment(gg_aes(x = "start", xend = "end", y = "value",
                                            yend = "value", colour = "lag"),
                                     data = parcor, linewidth = 0.8) +
        ggplot2::geom_point(gg_aes(x = "time", y = "value", colour = "lag"), data = parcor)
    }
    p <- p + ggplot2::labs(colour = NULL)
  }
  p + ggplot2::facet_wrap(ggplot2::vars(!!as.name("panel")), ncol = 1L, scales = "free_y") +
    gg_time_scale(tb) +
    gg_labs(sprintf("Time-varying AR(%d) model, %d blocks of %d observations", object$order,
                    nb, object$span), main, xlab, if (is.null(ylab)) {
                      # The panels' quantities, top to bottom.
                      paste(c(spectrum = "frequency", parcor = "PARCOR")[shown],
                            collapse = " / ")
                    } else ylab)
}

autoplot.tv_variance <- function(object, col = "steelblue", main = NULL, xlab = "Time",
                                 ylab = NULL, ...) {
  check_no_dots(...)
  need_ggplot2()
  titles <- c("Series", "Estimated standard deviation with its band", "Standardized series")
  panel <- function(i) factor(titles[i], levels = titles)
  tb <- result_time_base(object)
  ty <- numeric_time(tb, seq_along(object$y))
  # The sd and its band belong to pairs of observations: drawn at the middle of each pair, as
  # plot() draws them.
  band <- tv_variance_sd(unclass(object$bands))
  tp <- if (NROW(band) == length(ty)) ty else
    ty[2L * seq_len(NROW(band)) - 1L] + time_step(ty) / 2
  series <- rbind(
    data.frame(time = gg_time(tb, ty), value = as.numeric(object$y), panel = panel(1L)),
    data.frame(time = gg_time(tb, ty), value = as.numeric(object$standardized),
               panel = panel(3L)))
  sd <- data.frame(time = gg_time(tb, tp), lower = band[, 1L], value = band[, 2L],
                   upper = band[, 3L], panel = panel(2L))
  twice <- data.frame(value = c(-2, 2), panel = panel(3L))
  ggplot2::ggplot() +
    ggplot2::geom_line(gg_aes(x = "time", y = "value"), data = series, colour = "grey25",
                       na.rm = TRUE) +
    ggplot2::geom_ribbon(gg_aes(x = "time", ymin = "lower", ymax = "upper"), data = sd,
                         fill = col, alpha = 0.25, na.rm = TRUE) +
    ggplot2::geom_line(gg_aes(x = "time", y = "value"), data = sd, colour = col,
                       linewidth = 0.8, na.rm = TRUE) +
    ggplot2::geom_hline(gg_aes(yintercept = "value"), data = twice, colour = "firebrick",
                        linetype = 2) +
    ggplot2::facet_wrap(ggplot2::vars(!!as.name("panel")), ncol = 1L, scales = "free_y") +
    gg_time_scale(tb) +
    gg_labs(sprintf("Time-varying variance, trend order %d", object$trend_order), main, xlab,
            ylab)
}

# ---- helpers --------------------------------------------------------------------------------

# The title and axis labels: the user's `main`, `xlab`, `ylab` (as plot() takes them) over the
# package's title.
gg_labs <- function(title, main, xlab, ylab) {
  ggplot2::labs(title = if (is.null(main)) title else main, x = xlab, y = ylab)
}

need_ggplot2 <- function() {
  if (!requireNamespace("ggplot2", quietly = TRUE)) {
    stop("autoplot needs the ggplot2 package; plot() draws the same without it", call. = FALSE)
  }
}

# An aesthetic mapping from column names, aes(x = time, ...) for gg_aes(x = "time", ...).
gg_aes <- function(...) do.call(ggplot2::aes, lapply(list(...), as.name))

# Plotting times (numbers, as numeric_time gives them) as the plot's x values: Date or POSIXct
# for a calendar index, so that ggplot2 draws a date scale, numbers otherwise.
gg_time <- function(tb, v) if (calendar_index(tb)) calendar_time(tb)(v) else v

# The x scale: for a calendar index the ticks and labels of calendar_ticks() over the limits,
# the numbers' default scale otherwise.
gg_time_scale <- function(tb) {
  if (!calendar_index(tb)) return(NULL)
  last <- NULL
  breaks <- function(limits) {
    last <<- calendar_ticks(tb, as.numeric(limits))
    calendar_time(tb)(last$at)
  }
  labels <- function(at) {
    if (is.null(last)) return(format(at))
    last$labels[match(as.numeric(at), last$at)]
  }
  if (inherits(tb$index, "Date")) {
    ggplot2::scale_x_date(breaks = breaks, labels = labels)
  } else {
    ggplot2::scale_x_datetime(breaks = breaks, labels = labels)
  }
}

# The quantile bands of a particle fit as ribbons: the central 68.27, 95.45 and 99.73 per cent
# (the +-1, 2, 3 sd bands of a normal law; the legend says 68/95/99.7 %) and the median.
gg_bands <- function(tt, q, tb, panel) {
  out <- data.frame(time = gg_time(tb, tt), median = q[, 4L], what = "smoothed median")
  for (k in 1:3) {
    out[[paste0("lower", k)]] <- q[, k]
    out[[paste0("upper", k)]] <- q[, 8L - k]
  }
  out$band <- "68/95/99.7 % bands"
  if (!is.null(panel)) out$panel <- panel
  out
}

gg_band_layers <- function(bands, col, p = ggplot2::ggplot()) {
  for (k in 1:3) {
    p <- p + ggplot2::geom_ribbon(gg_aes(x = "time", ymin = paste0("lower", k),
                                         ymax = paste0("upper", k), fill = "band"),
                                  data = bands, alpha = 0.18)
  }
  p + ggplot2::geom_line(gg_aes(x = "time", y = "median", colour = "what"), data = bands,
                         linewidth = 0.9)
}

# The legends of the particle plots: the points `data_label` (the data, the true state, or NULL
# when none are drawn), the median as a line, the bands as a fill.
gg_band_scales <- function(col, data_label, data_col = "grey25") {
  shown <- c(data_label, "smoothed median")
  values <- c(if (length(data_label)) data_col, col)
  names(values) <- shown
  list(ggplot2::scale_fill_manual(values = col, name = NULL),
       ggplot2::scale_colour_manual(
         values = values, breaks = shown, name = NULL,
         guide = ggplot2::guide_legend(override.aes = list(
           shape = c(if (length(data_label)) 20, NA),
           linetype = c(if (length(data_label)) 0, 1)))))
}
