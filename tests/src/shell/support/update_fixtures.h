#pragma once
// Fixtures of the self-update tests: a test PKI made with the openssl command
// line, signed installers in the update's file format, and the HTTPS test
// server (update_server.py) on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "varno/global_defaults.hpp"

namespace varno::test::update {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Two roots ("Varno Test Root", "Other Test Root") and the certificates the
// tests need, made once per test program in a folder of their own. Every
// certificate is an EC P-256 key valid for ten years. Two intermediates under
// the first root restrict their extended key usage: "tls-ca" to TLS servers,
// "code-ca" to code signing; a signer under one of them signs with its
// intermediate in the signature.
class TestPki {
 public:
  static const TestPki& get() {
    static const TestPki pki;
    return pki;
  }

  bool ok() const { return ok_; }
  const std::string& log() const { return log_; }
  std::string path(const std::string& name) const { return dir_.file(name); }

  std::string rootCa() const { return path("root.pem"); }
  std::string otherCa() const { return path("other.pem"); }
  // Both roots in one file (a TLS root store that trusts both).
  std::string bothCas() const { return path("both.pem"); }

  // A detached DER CMS signature of `payload` by the signer `name`.
  std::string sign(const std::string& payload, const std::string& name) const {
    TempDir work("varno-sign");
    WriteFile(work.file("payload"), payload);
    const std::string chain = path(name + ".chain.pem");
    const auto result = RunCommand(
        "openssl cms -sign -binary -outform DER -md sha256 -in " + Quote(work.file("payload")) +
        " -signer " + Quote(path(name + ".pem")) + " -inkey " + Quote(path(name + ".key")) +
        (::access(chain.c_str(), F_OK) == 0 ? " -certfile " + Quote(chain) : std::string()) +
        " -out " + Quote(work.file("sig")));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return ReadFile(work.file("sig"));
  }

 private:
  TestPki() : dir_("varno-update-pki") {
    WriteFile(dir_.file("req.cnf"), "[req]\ndistinguished_name=dn\n[dn]\n");
    const std::string req =
        "openssl req -config req.cnf -x509 -days 3650 -nodes "
        "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 ";
    std::string script = "set -e; cd " + Quote(dir_.path()) + "; ";
    for (const char* root : {"root:Varno Test Root", "other:Other Test Root"}) {
      const std::string spec = root;
      const std::string name = spec.substr(0, spec.find(':'));
      script += req + "-keyout " + name + ".key -out " + name + ".pem -subj " +
                Quote("/CN=" + spec.substr(spec.find(':') + 1)) +
                " -addext basicConstraints=critical,CA:TRUE -addext "
                "keyUsage=critical,keyCertSign,cRLSign; ";
    }
    const std::string server =
        "-addext basicConstraints=CA:FALSE -addext extendedKeyUsage=serverAuth ";
    const std::string code =
        "-addext basicConstraints=CA:FALSE -addext keyUsage=critical,digitalSignature ";
    const std::string ca =
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign ";
    struct Leaf {
      const char* name;
      const char* subject;
      const char* issuer;
      std::string extensions;
    };
    const Leaf leaves[] = {
        {"server", "/CN=localhost", "root",
         server + "-addext subjectAltName=DNS:localhost,IP:127.0.0.1"},
        {"other-server", "/CN=localhost", "other",
         server + "-addext subjectAltName=DNS:localhost,IP:127.0.0.1"},
        {"name-only-server", "/CN=localhost", "root",
         server + "-addext subjectAltName=DNS:localhost"},
        {"asset-server", "/CN=assets", "root",
         server + "-addext subjectAltName=DNS:" + default_asset_host},
        {"good-signer", "/CN=VARNO ENTERTAINMENT PTE. LTD", "root",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"korvane-signer", "/CN=Korvane Inc", "root",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"wrong-name-signer", "/CN=Varno Entertainment Pte. Ltd.", "root",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"no-usage-signer", "/CN=VARNO ENTERTAINMENT PTE. LTD", "root",
         code + "-addext extendedKeyUsage=emailProtection"},
        {"other-ca-signer", "/CN=VARNO ENTERTAINMENT PTE. LTD", "other",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"ou-signer", "/O=Somebody Else/OU=Pellimor Inc", "root",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"o-signer", "/C=SG/O=VARNO ENTERTAINMENT PTE. LTD", "root",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"nameless-signer", "/C=SG/L=Singapore", "root",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"tls-ca", "/CN=Varno Test TLS CA", "root", ca + "-addext extendedKeyUsage=serverAuth"},
        {"code-ca", "/CN=Varno Test Code CA", "root", ca + "-addext extendedKeyUsage=codeSigning"},
        {"under-tls-ca-signer", "/CN=VARNO ENTERTAINMENT PTE. LTD", "tls-ca",
         code + "-addext extendedKeyUsage=codeSigning"},
        {"under-code-ca-signer", "/CN=VARNO ENTERTAINMENT PTE. LTD", "code-ca",
         code + "-addext extendedKeyUsage=codeSigning"},
    };
    for (const Leaf& leaf : leaves) {
      const std::string n = leaf.name;
      script += req + "-CA " + leaf.issuer + ".pem -CAkey " + leaf.issuer + ".key -keyout " + n +
                ".key -out " + n + ".pem -subj " + Quote(leaf.subject) + " " + leaf.extensions +
                "; ";
      const std::string issuer = leaf.issuer;
      if (issuer != "root" && issuer != "other")
        script += "cp " + issuer + ".pem " + n + ".chain.pem; ";
    }
    script += "cat root.pem other.pem > both.pem; ";
    const auto result = RunCommand("( " + script + " )");
    log_ = result.output;
    ok_ = result.exitCode == 0;
  }

  TempDir dir_;
  bool ok_ = false;
  std::string log_;
};

// payload ‖ signature ‖ u32 big-endian length ‖ "VSIG"
inline std::string WithSignature(const std::string& payload, const std::string& signature) {
  const auto n = static_cast<uint32_t>(signature.size());
  std::string file = payload + signature;
  file += static_cast<char>(n >> 24);
  file += static_cast<char>(n >> 16);
  file += static_cast<char>(n >> 8);
  file += static_cast<char>(n);
  file += "VSIG";
  return file;
}

// A self-extracting-style installer script of `version` that records how it
// was started into `record` (one line per argument, then its pid and session
// id) and stops before the archive bytes that follow it. Before that it lists
// the descriptors it was started with into `record` + ".fds" (see
// InstallerDescriptors). With `release`, it then runs on until that file
// exists (at most two minutes) and writes `record` + ".end" as it ends.
// `finish` (shell commands) runs right before that: what the installation
// does to the installed files.
inline std::string RecordingInstaller(const std::string& version, const std::string& record,
                                      const std::string& release = "",
                                      const std::string& finish = "") {
  std::string script = "#!/bin/sh\n# product-version: " + version + "\n";
  script += "out=" + Quote(record) + "\n";
  script += "tmp=\"$out.tmp\"\n";
  // find lists the shell's descriptors from a process of its own and writes
  // the list itself: no redirection of the shell's adds one.
  script += "find /proc/$$/fd -mindepth 1 -fprintf \"$out.fds\" '%f %l\\n'\n";
  script += "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$tmp\"\n";
  script += "echo \"pid $$ sid $(cut -d' ' -f6 /proc/$$/stat)\" >> \"$tmp\"\n";
  script += "mv \"$tmp\" \"$out\"\n";
  if (!release.empty()) {
    script += "i=0; while [ ! -e " + Quote(release) +
              " ] && [ $i -lt 1200 ]; do sleep 0.1; "
              "i=$((i + 1)); done\n";
  }
  if (!finish.empty()) script += finish + "\n";
  if (!release.empty()) script += ": > \"$out.end\"\n";
  script += "exit 0\n";
  static const char archive[] = "ARCHIVE\x00\x01\x02\xff binary archive bytes\n";
  script += std::string(archive, sizeof archive - 1);
  return script;
}

// The descriptors a RecordingInstaller was started with ("N target" lines),
// leaving out those on the installer file itself (the shell reading it): the
// file at `installer`, or the one it was started as (the first line of
// `record`, a copy the program made).
inline std::vector<std::string> InstallerDescriptors(const std::string& record,
                                                     const std::string& installer) {
  auto resolve = [](const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  };
  const std::string recorded = ReadFile(record);
  const std::string self = resolve(installer);
  const std::string run_as = resolve(recorded.substr(0, recorded.find('\n')));
  std::vector<std::string> descriptors;
  std::istringstream lines(ReadFile(record + ".fds"));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.substr(space + 1) == self ||
        line.substr(space + 1) == run_as)
      continue;
    descriptors.push_back(line);
  }
  std::sort(descriptors.begin(), descriptors.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a) < std::stoi(b);
  });
  return descriptors;
}

// True when `descriptors` (InstallerDescriptors) are exactly 0, 1 and 2.
inline bool OnlyStandardDescriptors(const std::vector<std::string>& descriptors) {
  if (descriptors.size() != 3) return false;
  for (int fd = 0; fd < 3; ++fd) {
    if (descriptors[fd].compare(0, 2, std::to_string(fd) + " ") != 0) return false;
  }
  return true;
}

inline std::string PythonProgram() {
  return FileExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// update_server.py serving `root`, with per-path modes ("PATH=MODE").
class UpdateServer {
 public:
  UpdateServer(const std::string& cert, const std::string& key, const std::string& root,
               const std::vector<std::string>& modes = {}, int port = 0)
      : dir_("varno-update-server") {
    std::vector<std::string> argv = {
        PythonProgram(), std::string(SHELL_TEST_DIR) + "/update_server.py",
        "--cert",        cert,
        "--key",         key,
        "--root",        root,
        "--port-file",   dir_.file("port"),
        "--requests",    dir_.file("requests")};
    argv.push_back("--port");
    argv.push_back(std::to_string(port));
    for (const auto& mode : modes) {
      argv.push_back("--mode");
      argv.push_back(mode);
    }
    process_ = std::make_unique<ChildProcess>(argv, dir_.file("server.log"));
    if (process_->started() && WaitFor([&] { return FileExists(dir_.file("port")); }))
      port_ = std::stoi(ReadFile(dir_.file("port")));
  }

  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }
  std::string requests() const { return ReadFile(dir_.file("requests")); }
  std::string log() const { return ReadFile(dir_.file("server.log")); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace varno::test::update
