// The process-wide poll hook of long calls.

#include "core/poll.h"

namespace quavlen {

namespace {
std::atomic<PollHook> installed_hook{nullptr};
}  // namespace

PollHook set_poll_hook(PollHook hook) { return installed_hook.exchange(hook); }
PollHook poll_hook() { return installed_hook.load(); }

}  // namespace quavlen
