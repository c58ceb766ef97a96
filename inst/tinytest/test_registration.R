info <- getDLLRegisteredRoutines("Quavlen")$.Fortran
expect_equal(names(info), c("pfiltomp", "pftnlomp", "tvvaromp", "tvaromp"))
