#pragma once
// The front end of `varno` with a window: the page in the program's own
// window, the tray icon with its exit item and notifications on the desktop.
// `run_program` hands the running instance to it when a display is there and
// "-b" was not given.
class app_settings;
class single_instance;

// Runs the program with its window until the window is closed or the tray's
// exit item is chosen (SIGINT and SIGTERM take the same road); the exit code.
// When GTK cannot open the display the program goes on in the background.
int run_desktop(app_settings& settings, single_instance& instance, int* argc, char*** argv);
