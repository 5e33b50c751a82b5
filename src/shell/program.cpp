#include "program.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "auto_update.hpp"
#include "basis/log/Log.h"
#include "basis/log/StandardFormatter.h"
#include "basis/net/Socket.h"
#include "http_client.hpp"
#include "installation_lock.hpp"
#include "program_file.hpp"
#include "session.hpp"
#include "signal_hold.hpp"
#include "single_instance.hpp"
#include "update_platform.hpp"
#include "varno/analytics_parameters.hpp"
#include "varno/app_settings.hpp"
#include "varno/headless_platform.hpp"

std::atomic<int> threads_completed{0};

namespace {

using basis::log::kDebug;
using basis::log::kError;
using basis::log::kInfo;
using basis::log::kWarning;

std::atomic<bool> program_exit_flag{false};
std::atomic<bool> program_ui_flag{false};

constexpr auto kDailyPeriod = std::chrono::hours(24);
constexpr auto kLoopPause = std::chrono::milliseconds(10);
// The shutdown waits at most 3 s for the session's completion signal, looking
// every 30 ms so that a session that ends at once is not waited for.
constexpr auto kCompletionWait = std::chrono::seconds(3);
constexpr auto kCompletionPoll = std::chrono::milliseconds(30);
// Exit code of a rejected command line (-1 as a process status).
constexpr int kRejectedCommandLine = 255;

// What "varno --help" prints: every option, one line each.
const char* const program_help_text =
    "Usage: varno [options]\n"
    "Peer-to-peer live video: publish RTMP to rtmp://127.0.0.1:1935/app with a channel's\n"
    "stream key; others watch through the swarm. One instance runs per name: a second\n"
    "start hands its watch link to the running one and ends.\n"
    "\n"
    "  -w LINK            watch LINK (magnet:?xt=urn:nuvrel:<stream key>&tr=<tracker>)\n"
    "  -b                 background: no window, the page opens in the browser; the log and\n"
    "                     database are -l and -db as given (relative to the current folder)\n"
    "  -cn NAME           an instance named NAME beside the default one: its own .port in\n"
    "                     <data folder>/NAME and logs in <data folder>/NAME/logs, the\n"
    "                     database shared\n"
    "  -tr ADDR[:PORT]    the tracker (port 3004 when none is given)\n"
    "  -ui DIR            the folder that holds webui/ (the page)\n"
    "  -enablechatserver  run a chat server while live, so viewers' messages reach you\n"
    "  -l FILE            the log file's name (varno.log)\n"
    "  -db FILE           the database file's name (varno.db)\n"
    "  -chat URL          the chat service address the page is told\n"
    "  -kdebug            log everything\n"
    "  -kinfo             log information, warnings and errors\n"
    "  -kwarning          log warnings and errors\n"
    "  -kerror            log errors only (the default)\n"
    "  -btcheck N         report a stream without data after N zero bitrate readings (0: off)\n"
    "  -bench dev|test|on|off  analytics reports\n"
    "  --help, -h         this text\n"
    "\n"
    "varno.cfg in the current folder takes \"key value\" lines: tracker, loglevel, logfile,\n"
    "database, ui, name, bench. The data folder (database, logs/, .port) is the program's\n"
    "folder when it is writable, else $XDG_DATA_HOME/varno (~/.local/share/varno).\n";

// What a signal that would end the start that installs writes.
constexpr char kInstallingNotice[] =
    "varno: the installer is still running; this start ends when it has ended\n";

void program_on_signal(int) { request_program_exit(); }

// SIGINT and SIGTERM take the tray's exit path once the instance runs; before
// that they end the process as usual.
void program_install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = program_on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Desktops start programs with a soft limit of 1,024 descriptors while the
// hard limit is far higher; the web server, the chat server and the players
// hold a descriptor per connection, so the program takes what it may. Runs
// before any other thread exists.
void program_raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY) {
    // The kernel refuses more than fs.nr_open.
    wanted = 1048576;
    if (FILE* nr_open = std::fopen("/proc/sys/fs/nr_open", "re")) {
      unsigned long long value = 0;
      if (std::fscanf(nr_open, "%llu", &value) == 1 && value > 0) wanted = rlim_t(value);
      std::fclose(nr_open);
    }
  }
  if (wanted <= before) return;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    BASIS_LOG(kWarning, "the descriptor limit stays at {}: {}", before, std::strerror(errno));
    return;
  }
  BASIS_LOG(kInfo, "descriptor limit raised from {} to {}", before, wanted);
}

// Installs a file logger; a log folder that cannot be made leaves the
// previous logger in place.
std::shared_ptr<file_logger> program_open_log(const std::string& path, uint64_t max_bytes,
                                              uint64_t max_files) {
  try {
    auto logger = std::make_shared<file_logger>(path, max_bytes, max_files);
    basis::log::SetLogger(logger);
    return logger;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varno: cannot open the log %s: %s\n", path.c_str(), e.what());
    BASIS_LOG(kError, "cannot open the log {}: {}", path, e.what());
    return nullptr;
  }
}

bool program_has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

bool program_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string folders = path;
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = folders.find(':', start);
    const std::string folder =
        folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Opens the user interface where the background front end shows it: in the
// default browser when one can be started, and always as a line on standard
// output.
void program_open_ui(session& the_session) {
  std::printf("Varno user interface: %s\n", the_session.ui_url().c_str());
  std::fflush(stdout);
  if (program_on_path("xdg-open")) {
    the_session.launch_ui();
  } else {
    std::fprintf(stderr, "varno: no browser opener (xdg-open); open %s in a browser\n",
                 the_session.ui_url().c_str());
  }
}

// Runs a verified installer that waits, when this start may (no instance of
// the installation runs, of any name); true when one ran and has ended. The
// start holds the installation's locks while the installer runs, so that no
// start of any name runs the program it replaces; so the signals that end a
// program do not end this one meanwhile (its locks would go with it): each
// says that the start ends with the installer. One that came while, after
// all, nothing was installed ends the start then.
bool program_install_waiting_update(const app_settings& settings, installation_lock& installation) {
  const auto& roots = program_installer_roots();
  if (!roots) return false;
  if (!installation.only_instance()) {
    BASIS_LOG(kDebug, "another instance of this installation runs: no update is installed now");
    return false;
  }
  bool installed = false;
  int held = 0;
  {
    signal_hold hold(kInstallingNotice);
    try {
      pending_update_options pending = pending_update_options::defaults(settings.data_dir.string());
      pending.trust = *roots;
      const auto minutes =
          std::chrono::duration_cast<std::chrono::minutes>(pending.installer_wait).count();
      pending.installer_started = [minutes] {
        BASIS_LOG(kInfo,
                  "an update of the program is being installed; this start ends when the "
                  "installer has ended");
        std::fprintf(stderr,
                     "varno: an update of the program is being installed; this start ends when "
                     "the installer has ended (at most %lld minutes)\n",
                     static_cast<long long>(minutes));
      };
      installed = install_pending_update(pending);
    } catch (const std::exception& e) {
      BASIS_LOG(kError, "installing the waiting update failed: {}", e.what());
    }
    held = hold.received();
  }
  if (!installed && held != 0) std::raise(held);
  return installed;
}

bool program_wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace

file_logger::file_logger(const std::string& path, uint64_t max_bytes, uint64_t max_files)
    : basis::log::FileLogger(std::make_shared<basis::log::StandardFormatter>(), path.c_str(),
                             static_cast<size_t>(max_bytes), static_cast<size_t>(max_files)) {}

void signalThreadsCompleted(int code) {
  BASIS_LOGF(kInfo, "signalThreadsCompleted() called with code (%d)", code);
  threads_completed.fetch_add(1);
}

void request_program_exit() { program_exit_flag.store(true); }
bool program_exit_requested() { return program_exit_flag.load(); }
void request_program_ui() { program_ui_flag.store(true); }
bool take_program_ui_request() { return program_ui_flag.exchange(false); }

program_session::program_session(const app_settings& settings, platform_api* platform,
                                 update_platform_api* update_platform) {
  session_options options;
  const std::string data_dir = settings.data_dir.string();
  // Without the installer roots nothing could be verified: no update check
  // at all (the start-up has said so in the log).
  if (program_installer_roots()) {
    options.start_update_check = [data_dir](boost::asio::io_context& io,
                                            update_platform_api* platform,
                                            analytics_api* analytics) {
      start_update_check(io, platform, analytics, update_options::defaults(data_dir));
    };
  }
  session_ = std::make_unique<session>(
      platform, update_platform, signalThreadsCompleted, settings.chat_url, settings.instance_dir(),
      settings.database_path, settings.ui_dir, settings.tracker, settings.enable_chat_server,
      settings.ui_host, std::move(options));
  session_->start();
}

program_session::~program_session() = default;

std::unique_ptr<program_session> start_program_session(const app_settings& settings,
                                                       platform_api* platform,
                                                       update_platform_api* update_platform) {
  try {
    return std::make_unique<program_session>(settings, platform, update_platform);
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "the session could not start: {}", e.what());
    std::fprintf(stderr, "varno: the session could not start: %s\n", e.what());
    return nullptr;
  }
}

void send_program_startup_events(session& the_session) {
  the_session.analytics().send_event("r2erude_client", "p2p_session_startup", "", "");
  the_session.analytics().cfu_report();
}

void send_program_daily_reports(session& the_session) {
  the_session.analytics().cfu_report();
  the_session.analytics().send_reset_viewer_session_periodic("r2erude_client");
  the_session.analytics().reset_counters();
}

void send_program_shutdown_event(session& the_session) {
  the_session.analytics().send_event("r2erude_client", "p2p_session_shutdown", "", "");
}

void shut_down_program_session(std::unique_ptr<program_session>& running,
                               bool send_shutdown_event) {
  BASIS_LOG(kInfo, "exiting");
  if (send_shutdown_event) send_program_shutdown_event(running->get());
  // The completion signal comes when the session's web server goes, right
  // after the session thread has been stopped and joined; the wait only
  // bounds a session that does not end.
  std::thread teardown([&running] { running.reset(); });
  const auto deadline = std::chrono::steady_clock::now() + kCompletionWait;
  while (threads_completed.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCompletionPoll);
  }
  if (threads_completed.load() == 0)
    BASIS_LOG(kWarning, "the session has not ended after 3 s; waiting for it");
  teardown.join();
  BASIS_LOG(kInfo, "the session has ended");
}

int run_in_background(app_settings& settings, single_instance& instance) {
  headless_platform platform;
  update_platform updater;
  std::unique_ptr<program_session> running = start_program_session(settings, &platform, &updater);
  if (!running) return kProgramSessionFailed;
  session& the_session = running->get();
  instance.listen([](const std::string& text) {
    // Another start asks for the user interface; the loop opens it.
    if (text.empty()) request_program_ui();
  });

  // The page in the browser takes its messages from the program (GET
  // "context"); a watch link given on the command line waits there for it,
  // as the window's page gets it after loading.
  if (settings.has_watch_link) platform.post_web_message(settings.stream_context.to_json());
  program_open_ui(the_session);

  install_analytics_parameters();
  send_program_startup_events(the_session);

  auto next_daily = std::chrono::steady_clock::now() + kDailyPeriod;
  while (!program_exit_requested()) {
    if (take_program_ui_request()) program_open_ui(the_session);
    if (std::chrono::steady_clock::now() >= next_daily) {
      next_daily += kDailyPeriod;
      send_program_daily_reports(the_session);
    }
    std::this_thread::sleep_for(kLoopPause);
  }
  instance.stop_listening();
  shut_down_program_session(running);
  return 0;
}

int run_program(int argc, char** argv, desktop_front_end desktop) {
  // Before anything that may wait.
  const program_file program = program_file::of_this_process();
  // Before anything is opened or written: "--help" only prints.
  if (program_wants_help(argc, argv)) {
    std::fputs(program_help_text, stdout);
    return 0;
  }
  app_settings& settings = app_settings::instance();
  // A player that leaves mid-write must not end the process.
  basis::net::IgnoreSigpipe();

  auto startup_log =
      program_open_log("logs/startup.log", settings.log_max_bytes, settings.log_max_files);
  basis::log::gLevel.exchange(1);
  BASIS_LOG(kInfo, "{}", settings.describe_data_dir());
  program_raise_descriptor_limit();

  try {
    app_settings::read_config_file(settings);
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "the config file could not be read; the defaults stay: {}", e.what());
  }
  bool accepted = false;
  try {
    accepted = app_settings::parse_command_line(settings, argc, argv);
  } catch (const std::exception& e) {
    BASIS_LOG(kError, "the command line could not be read: {}", e.what());
  }
  if (!accepted) {
    BASIS_LOG(kError, "Error processing command line arguments!");
    return kRejectedCommandLine;
  }
  // The files' places follow "-b" alone: a start without a display (below)
  // or a window that cannot start runs in the background with the data
  // folder's database and log.
  settings.settle_paths();
  {
    // A named instance's folder (its ".port"; its logs unless "-b").
    boost::system::error_code error;
    boost::filesystem::create_directories(settings.instance_dir(), error);
    if (error)
      BASIS_LOG(kError, "cannot create the instance folder {}: {}",
                settings.instance_dir().string(), error.message());
  }
  auto log =
      program_open_log(settings.log_path.string(), settings.log_max_bytes, settings.log_max_files);
  basis::log::gLevel.exchange(settings.log_level);

  // A verified installer that waits is started only when no instance of the
  // installation runs, of any name (they share the data folder, and so the
  // installer and the program it replaces). This start then ends so that it
  // can be replaced.
  installation_lock installation(settings.data_dir.string());
  if (program_install_waiting_update(settings, installation)) return 0;

  // From now on this process counts as a running instance of the
  // installation, until it ends. While another start installs an update,
  // this waits for the installation to end, and says so. It holds no
  // instance name meanwhile: a later start of its name waits here too,
  // rather than handing its watch link to a start that could not take it.
  installation.join([] {
    BASIS_LOG(kInfo, "an update of the program is being installed; waiting until it has ended");
    std::fprintf(stderr,
                 "varno: an update of the program is being installed; this start waits until "
                 "it has ended\n");
  });
  // An installation that ended meanwhile may have replaced the program this
  // process runs (whose page files are read from disk): the program now
  // installed takes this start over, with the same arguments.
  if (program.replaced()) {
    BASIS_LOG(kInfo, "the program was replaced while this start waited; starting {}",
              program.path());
    program.exec(argv);
    const char* reason = std::strerror(errno);
    BASIS_LOG(kError, "the updated program {} could not be started: {}", program.path(), reason);
    std::fprintf(stderr,
                 "varno: the program was updated while this start waited, and the updated "
                 "program could not be started (%s): start it again\n",
                 reason);
    return kProgramStartAgain;
  }

  // Another instance of this name runs: it gets the watch link.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  single_instance instance(
      make_instance_paths(settings.instance_name, runtime_dir, settings.data_dir));
  if (!instance.ensure("")) {
    if (settings.has_watch_link) {
      try {
        hand_off_watch_link(settings.instance_dir(), settings.stream_context);
      } catch (const std::exception& e) {
        BASIS_LOG(kError, "the watch link could not be handed over: {}", e.what());
      }
    }
    return 0;
  }

  program_install_signal_handlers();
  // The window, the tray and notifications when there is a display and no
  // "-b"; otherwise the user interface opens in the browser.
  if (!settings.background && desktop != nullptr && program_has_display())
    return desktop(settings, instance, &argc, &argv);
  return run_in_background(settings, instance);
}
