// The end of a program by SIGTERM (systemctl stop), SIGINT (Ctrl-C) or SIGHUP
// (its terminal closed): what the console still holds is written out first.
#pragma once

// Blocks the three signals in the calling thread, and so in every thread it
// starts from then on, and waits for them in a thread of its own. On the
// first, that thread writes out what the console holds (endConsole: as at
// exit, given up after kConsoleStallSeconds without progress), then ends the
// process by that signal, with its default action, so that the parent sees
// it (128 + N in a shell). A second signal during the drain ends the process
// at once. A signal ignored at start (nohup, a shell's background job) stays
// ignored. Call after startConsoleWriter and before any other thread starts.
void startEndSignals();

// Called in that thread on the first of them, before the console is written
// out (a program's last words: the server keeps its state); it must return
// within a bounded time. Null: none. Any thread, at any time.
void setBeforeEnd(void (*hook)());
