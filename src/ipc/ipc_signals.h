// The terminate signals (SIGINT, SIGTERM) of a host whose IPC server ends the process, and the
// process's exit through that server (IpcServer::take_exit_signals and IpcServer::exit_process
// are defined beside these). Private to the server's files and their tests.
// Thread-safety: any thread; the handler itself only stores a number and writes to a descriptor.
#pragma once

namespace velkor::ipc {

// The terminate signal that came since the handlers were put in place, or 0.
int exit_signal_received();

// The event counter the handlers write to when a signal comes: one for the whole process, made on
// the first call and never closed, so a handler that has read its number can never write into
// another file that took the number meanwhile. A loop that ends the process on the signals
// watches it. -1, with errno set, when it cannot be made (it is tried again on the next call).
int exit_signal_wake_fd();

#ifdef VELKOR_TEST_HOOKS
// Runs the handler on the calling thread as a delivered signal would (the exit it asks for is
// taken back by clear_exit_signal_for_testing).
void deliver_exit_signal_for_testing(int sig);
// Called by the handler once it has read the descriptor it wakes, with that descriptor (-1 for
// none), before it notes the signal and writes; so a test can hold a handler there, and no loop
// ends the process meanwhile. nullptr removes it.
void set_exit_signal_pause_for_testing(void (*pause)(int fd));
// Forgets a signal delivered by a test, so later servers in the process do not end on it.
void clear_exit_signal_for_testing();
#endif

}  // namespace velkor::ipc
