#pragma once
// The one ffmpeg command line tests and benchmarks use as a camera: the testsrc2 picture and a
// 440 Hz tone from lavfi, encoded as H.264 (libx264) and AAC and written as FLV to an RTMP URL (or
// to a file, or through the tee muxer to several places). Each caller sets what its case needs;
// the rest stays at ffmpeg's and libx264's defaults.
#include <string>
#include <vector>

namespace varno::test {

struct TestPattern {
  // Where the output goes: "rtmp://127.0.0.1:1935/app/<key>", a file path, or with
  // format "tee" a tee list.
  std::string target;
  std::string size = "640x360";
  int rate = 30;
  int sampleRate = 44100;  // the tone's; 0 for a publication without audio
  int seconds = 0;         // -t; 0 for no limit
  bool realTime = true;    // -re: frames at the camera's pace, not as fast as ffmpeg can
  bool hideBanner = true;
  bool overwrite = false;  // -y, for a file target
  std::string preset = "veryfast";
  bool zeroLatency = false;                           // -tune zerolatency
  std::string profile;                                // -profile:v; empty: libx264 chooses
  bool yuv420p = true;                                // -pix_fmt yuv420p
  int gop = 0;                                        // -g; 0: libx264's default
  std::vector<std::string> videoOptions;              // more video options, after -g
  std::vector<std::string> audioOptions{"-ac", "2"};  // after -c:a aac
  std::vector<std::string> outputOptions;             // after the audio options, before -f
  std::string format = "flv";

  std::vector<std::string> argv() const {
    std::vector<std::string> args{"ffmpeg"};
    if (hideBanner) args.push_back("-hide_banner");
    args.insert(args.end(), {"-nostdin", "-loglevel", "error"});
    if (overwrite) args.push_back("-y");
    if (realTime) args.push_back("-re");
    args.insert(args.end(),
                {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(rate)});
    if (sampleRate > 0)
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=" + std::to_string(sampleRate)});
    if (seconds > 0) args.insert(args.end(), {"-t", std::to_string(seconds)});
    args.insert(args.end(), {"-c:v", "libx264", "-preset", preset});
    if (zeroLatency) args.insert(args.end(), {"-tune", "zerolatency"});
    if (!profile.empty()) args.insert(args.end(), {"-profile:v", profile});
    if (yuv420p) args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    if (gop > 0) args.insert(args.end(), {"-g", std::to_string(gop)});
    args.insert(args.end(), videoOptions.begin(), videoOptions.end());
    if (sampleRate > 0) {
      args.insert(args.end(), {"-c:a", "aac"});
      args.insert(args.end(), audioOptions.begin(), audioOptions.end());
    }
    args.insert(args.end(), outputOptions.begin(), outputOptions.end());
    args.insert(args.end(), {"-f", format, target});
    return args;
  }

  // The same command as one line for a shell; an argument with characters the shell would read
  // (a tee list's '|', spaces) is single-quoted.
  std::string shellCommand() const {
    std::string line;
    for (const std::string& arg : argv()) {
      if (!line.empty()) line += ' ';
      const bool plain = !arg.empty() && arg.find_first_not_of(
                                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                             "0123456789_-+=:,./@%") == std::string::npos;
      if (plain) {
        line += arg;
        continue;
      }
      line += '\'';
      for (char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += '\'';
    }
    return line;
  }
};

}  // namespace varno::test
