#pragma once
// One installation of the program `varno` for the tests that run it as a
// process: a copy of the binary in a folder of its own (its data folder:
// database, logs, ".port"), started without a display, with a PATH whose
// only program is a stand-in for xdg-open that records each address it is
// given (or whatever stand-in a test writes instead), and the page's folder
// of the build.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TestPattern.h"
#include "support/Wait.h"
#include "update_fixtures.h"

namespace varno::test {

class program_copy {
 public:
  // `runtime_dir` holds the instance locks; several installations share one.
  program_copy(const TempDir& parent, const std::string& name, std::string runtime_dir)
      : folder_(parent.file(name)), runtime_dir_(std::move(runtime_dir)) {
    std::filesystem::create_directories(folder_ + "/bin");
    std::filesystem::copy_file(VARNO_PROGRAM_BIN, folder_ + "/varno");
    set_opener("echo \"$1\" >> " + update::Quote(file("opened")) + "\n");
  }

  // Replaces the xdg-open stand-in with a shell script of `body`.
  void set_opener(const std::string& body) const {
    update::WriteFile(folder_ + "/bin/xdg-open", "#!/bin/sh\n" + body);
    ::chmod((folder_ + "/bin/xdg-open").c_str(), 0755);
  }

  // The program with `args` (after "-ui <the page's folder>"), run in
  // `working_dir` (its own folder when empty); `extra_env` are further
  // NAME=VALUE pairs.
  std::vector<std::string> command(const std::vector<std::string>& args,
                                   const std::vector<std::string>& extra_env = {},
                                   const std::string& working_dir = "") const {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     "-C",
                                     working_dir.empty() ? folder_ : working_dir,
                                     "PATH=" + folder_ + "/bin",
                                     "XDG_RUNTIME_DIR=" + runtime_dir_};
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    argv.push_back(folder_ + "/varno");
    argv.push_back("-ui");
    argv.push_back(ui_dir_);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Starts a long-running instance; its standard output and error go to
  // `out_name` in its folder. `port_folder` is where it writes ".port"
  // (removed first so that `wait_until_serving` sees the new one);
  // `extra_env` are further NAME=VALUE pairs.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::string& out_name = "stdout",
                                      const std::string& working_dir = "",
                                      const std::string& port_folder = "",
                                      const std::vector<std::string>& extra_env = {}) {
    ::unlink(port_file(port_folder).c_str());
    return std::make_unique<ChildProcess>(command(args, extra_env, working_dir), file(out_name));
  }

  // Runs the program to its end (at most 60 s); its exit code. Its output
  // goes to "run.out" in its folder.
  int run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
          const std::string& working_dir = "") {
    ChildProcess child(command(args, extra_env, working_dir), file("run.out"));
    return child.wait(std::chrono::seconds(60));
  }

  // Waits for ".port" in `port_folder` (the data folder when empty) and the
  // API's status answer 200; the port, or "" when it never came.
  std::string wait_until_serving(const std::string& port_folder = "") const {
    std::string port;
    if (!WaitFor([&] { return !(port = update::ReadFile(port_file(port_folder))).empty(); },
                 std::chrono::seconds(90)))
      return "";
    const std::string api = "http://127.0.0.1:" + port + "/api/status";
    const bool serving = WaitFor(
        [&] { return RunCommand("curl -s -o /dev/null -w '%{http_code}' " + api).output == "200"; },
        std::chrono::seconds(90));
    return serving ? port : "";
  }

  // The first address the program handed to the browser opener (the page
  // it prints and opens); "" when none came.
  std::string opened_address() const {
    std::string opened;
    WaitFor([&] {
      opened = update::ReadFile(file("opened"));
      return opened.find('\n') != std::string::npos;
    });
    return opened.substr(0, opened.find('\n'));
  }

  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  std::string folder() const { return folder_; }
  // The log of an instance without "-b": "logs/varno.log" in its data
  // folder (in "<name>/logs/" for an instance named with "-cn").
  std::string log(const std::string& instance_folder = "") const {
    return update::ReadFile(
        file((instance_folder.empty() ? "" : instance_folder + "/") + "logs/varno.log"));
  }
  // The page's folder given with "-ui" (the build's by default).
  void set_ui_dir(const std::string& dir) { ui_dir_ = dir; }

 private:
  std::string port_file(const std::string& port_folder) const {
    return port_folder.empty() ? file(".port") : port_folder + "/.port";
  }

  std::string folder_;
  std::string runtime_dir_;
  std::string ui_dir_ = VARNO_PROGRAM_DIR;
};

// ffmpeg publishing `seconds` of a small test picture (320x240, 25 frames a
// second, a key frame every second, tuned for latency) to the program's RTMP
// port with `stream_key`.
inline std::vector<std::string> program_camera(const std::string& stream_key, int seconds) {
  TestPattern camera;
  camera.target = "rtmp://127.0.0.1:1935/app/" + stream_key;
  camera.size = "320x240";
  camera.rate = 25;
  camera.gop = 25;
  camera.seconds = seconds;
  camera.zeroLatency = true;
  return camera.argv();
}

// The answer code of a GET, "000" when nothing answered.
inline std::string program_http_code(const std::string& url) {
  return RunCommand("curl -s -o /dev/null -w '%{http_code}' " + update::Quote(url)).output;
}

}  // namespace varno::test
