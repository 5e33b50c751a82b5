#include "auto_update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "support/PrivateNetwork.h"
#include "support/RecordingLogger.h"
#include "support/update_fixtures.h"
#include "update_manifest.hpp"
#include "update_platform.hpp"
#include "varno/analytics_api.hpp"
#include "varno/global_defaults.hpp"

namespace {

using namespace varno::test::update;

class RecordingUpdateEvents : public update_events {
 public:
  void send_event(const std::string& name, const std::string& action, const std::string& label_key,
                  const std::string& label_value) override {
    EXPECT_EQ(name, "r2erude_client");
    EXPECT_EQ(label_key, "");
    EXPECT_EQ(label_value, "");
    actions.push_back(action);
  }
  std::vector<std::string> actions;
};

const std::string kDownloaded = "autoupdate.check_for_update.downloaded";
const std::string kVerified = "autoupdate.download_update.verified";
const std::string kCheckError = "autoupdate.check_for_update.error";
const std::string kDownloadError = "autoupdate.download_update.error";

std::string AutoUpdateManifest(const std::string& version) {
  return R"({"update": 1, "new_version": ")" + version + R"(", "notes": "x"})";
}

struct AutoUpdateCase {
  std::string name;
  std::string manifest = AutoUpdateManifest("2.3.0.50");
  std::string signer = "good-signer";
  std::function<std::string(std::string)> damage = [](std::string file) { return file; };
  std::string server = "server";
  std::vector<std::string> modes;
  // More files in the server's folder (replies for its "reply:" and
  // "endless:" modes).
  std::vector<std::pair<std::string, std::string>> files;
  std::string host = "localhost";
  std::function<void(update_options&)> tweak = [](update_options&) {};
  std::vector<std::string> actions;
  std::string line;  // a log line that must appear
  int level = basis::log::kDebug;
  bool installer_expected = true;
  bool through_analytics = false;  // events go to the (disabled) analytics facade
  int server_port = 0;             // 0: any free port, named in the URLs
  bool deployment_urls = false;    // the built-in URLs, without a port
  // Run on the data folder before the check starts, and after it ended with
  // the server's record of the requests.
  std::function<void(const std::string& data)> prepare = [](const std::string&) {};
  std::function<void(const std::string& data, const std::string& requests)> after =
      [](const std::string&, const std::string&) {};
};

class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki().ok()) << pki().log();
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(::mkdir(dir_.file("www").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.file("data dir").c_str(), 0700), 0);
  }
  static const TestPki& pki() { return TestPki::get(); }

  void run(const AutoUpdateCase& c) {
    SCOPED_TRACE(c.name);
    const std::string payload = RecordingInstaller("2.3.0.50", dir_.file("record"));
    const std::string served = c.damage(WithSignature(payload, pki().sign(payload, c.signer)));
    WriteFile(dir_.file("www/update.json"), c.manifest);
    WriteFile(dir_.file("www/varno_installer.run"), served);
    for (const auto& [name, bytes] : c.files) WriteFile(dir_.file("www/" + name), bytes);
    const std::string data = dir_.file("data dir");
    ::unlink((data + "/varno_installer.run").c_str());
    ::unlink((data + "/autoupdate.tmp").c_str());
    c.prepare(data);

    UpdateServer server(pki().path(c.server + ".pem"), pki().path(c.server + ".key"),
                        dir_.file("www"), c.modes, c.server_port);
    ASSERT_GT(server.port(), 0) << server.log();
    update_options options = update_options::defaults(data);
    if (!c.deployment_urls) {
      options.update_url = server.url("/update.json", c.host);
      options.installer_url = server.url("/varno_installer.run", c.host);
    }
    const std::string host_header =
        c.deployment_urls ? default_asset_host : c.host + ":" + std::to_string(server.port());
    options.server_ca_file = pki().rootCa();
    c.tweak(options);
    update_platform platform({pki().rootCa(), ""}, trusted_signers);
    RecordingUpdateEvents events;

    varno::test::ScopedRecordingLogger log;
    boost::asio::io_context io;
    analytics_api analytics(io);
    if (c.through_analytics)
      start_update_check(io, &platform, &analytics, options);
    else
      start_update_check(io, &platform, &events, options);
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(io.stopped()) << "the check did not end";

    EXPECT_EQ(events.actions, c.actions);
    if (!c.line.empty()) {
      EXPECT_TRUE(log->contains(c.line, c.level)) << "missing log line: " << c.line;
    }
    const bool verified =
        c.through_analytics || (c.actions.size() == 2 && c.actions[1] == kVerified);
    EXPECT_EQ(FileExists(data + "/autoupdate.tmp"), verified);
    EXPECT_EQ(FileExists(data + "/varno_installer.run"), c.installer_expected);
    if (verified) {
      EXPECT_EQ(ReadFile(data + "/varno_installer.run"), served);
      EXPECT_EQ(ReadFile(data + "/autoupdate.tmp"), "");
      const std::string requests = server.requests();
      EXPECT_NE(requests.find("GET /update.json HTTP/1.0\r\n"), std::string::npos) << requests;
      EXPECT_NE(requests.find("GET /varno_installer.run HTTP/1.0\r\n"), std::string::npos)
          << requests;
      EXPECT_NE(requests.find("Host: " + host_header +
                              "\r\nAccept: */*\r\n"
                              "User-Agent: varno_protocol/user-agent\r\nConnection: close\r\n\r\n"),
                std::string::npos)
          << requests;
      EXPECT_EQ(requests.find("Accept-Encoding"), std::string::npos) << requests;
    }
    c.after(data, server.requests());
    // Nothing was started: an installer runs only at the next start.
    EXPECT_FALSE(FileExists(dir_.file("record")));
    if (HasFailure() || getenv("VARNO_UPDATE_TEST_LOG") != nullptr) {
      for (const auto& r : log->records())
        std::cerr << "  log " << r.level << " " << r.file << " " << r.text << "\n";
    }
  }

  varno::test::TempDir dir_{"varno-auto-update"};
};

TEST_F(AutoUpdateTest, NewerVersionIsDownloadedVerifiedAndMarked) {
  AutoUpdateCase c;
  c.name = "newer version";
  c.actions = {kDownloaded, kVerified};
  c.line = "check_for_update::handle_read_content EOF. m_jsonAttributes.length(): " +
           std::to_string(c.manifest.size());
  run(c);
}

// A manifest that arrives in many reads (far more than one TLS record) is
// parsed whole.
TEST_F(AutoUpdateTest, ManifestInManyReads) {
  AutoUpdateCase c;
  c.name = "manifest of 300 kB";
  c.manifest =
      R"({"notes": ")" + std::string(300000, 'n') + R"(", "update": 1, "new_version": "2.3.0.50"})";
  c.actions = {kDownloaded, kVerified};
  c.line = "check_for_update::handle_read_content EOF. m_jsonAttributes.length(): " +
           std::to_string(c.manifest.size());
  run(c);
}

// The events sink made for the facade lives as long as the check and the
// download it starts.
TEST_F(AutoUpdateTest, EventsThroughTheAnalyticsFacade) {
  AutoUpdateCase c;
  c.name = "through the analytics facade";
  c.through_analytics = true;
  run(c);
}

// The deployment's own URLs (no port: the HTTPS port), with the asset host
// resolved to loopback inside a private network.
TEST_F(AutoUpdateTest, DeploymentUrlsOnTheHttpsPort) {
  const std::string hosts = dir_.file("hosts");
  WriteFile(hosts, "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " + default_asset_host + "\n");
  varno::test::RunInPrivateNetwork(
      [&] {
        AutoUpdateCase c;
        c.name = "deployment URLs";
        c.server = "asset-server";
        c.server_port = 443;
        c.deployment_urls = true;
        c.actions = {kDownloaded, kVerified};
        run(c);
      },
      120, hosts);
}

TEST_F(AutoUpdateTest, ServerNamedByAddress) {
  AutoUpdateCase c;
  c.name = "address URL, certificate names the address";
  c.host = "127.0.0.1";
  c.actions = {kDownloaded, kVerified};
  run(c);
}

TEST_F(AutoUpdateTest, InstallerThatFailsItsCheckGetsNoMarker) {
  std::vector<AutoUpdateCase> cases(6);
  cases[0].name = "wrong signer";
  cases[0].signer = "wrong-name-signer";
  cases[0].line = "Failed to verify signer's name for update";
  cases[1].name = "tampered payload";
  cases[1].damage = [](std::string f) {
    f.replace(30, 1, 1, static_cast<char>(f.at(30) ^ 0x20));
    return f;
  };
  cases[1].line = "Failed to verify signature of update, status: ";
  cases[2].name = "truncated trailer";
  cases[2].damage = [](std::string f) { return f.substr(0, f.size() - 2); };
  cases[2].line = "Failed to verify signature of update, status: -2";
  cases[3].name = "signer without code-signing usage";
  cases[3].signer = "no-usage-signer";
  cases[3].line = "Failed to verify signature of update, status: -3";
  cases[4].name = "signer under a CA for TLS servers only";
  cases[4].signer = "under-tls-ca-signer";
  cases[4].line = "Failed to verify signature of update, status: -3";
  cases[5].name = "bytes after the signature's DER";
  cases[5].damage = [](std::string f) {
    // payload | signature | "echo x" | length + 7 | "VSIG"
    const size_t trailer = f.size() - 8;
    const auto* b = reinterpret_cast<const unsigned char*>(f.data() + trailer);
    const uint32_t length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                            (uint32_t{b[2]} << 8) | b[3];
    const std::string payload = f.substr(0, trailer - length);
    return WithSignature(payload, f.substr(trailer - length, length) + "echo x\n");
  };
  cases[5].line = "Failed to create query object for update";
  for (auto& c : cases) {
    c.actions = {kDownloaded};
    c.level = basis::log::kError;
    run(c);
  }
}

// Links planted in the data folder before the download, at the installer's
// name or the marker's, are not followed: the download writes a file of its
// own (and checks that very file), nothing outside the folder is written or
// made, and the update still works.
TEST_F(AutoUpdateTest, LinksPlantedInTheDataFolderAreNotFollowed) {
  const std::string outside = dir_.file("outside");
  const std::string missing = dir_.file("missing");
  auto plant = [&](const std::string& name, const std::string& target) {
    return [name, target, outside](const std::string& data) {
      WriteFile(outside, "precious");
      ::unlink((data + "/" + name).c_str());
      ASSERT_EQ(::symlink(target.c_str(), (data + "/" + name).c_str()), 0);
    };
  };
  auto untouched = [&](const std::string& data, const std::string&) {
    EXPECT_EQ(ReadFile(outside), "precious");
    EXPECT_FALSE(FileExists(missing));
    for (const char* name : {"varno_installer.run", "autoupdate.tmp"}) {
      struct stat info {};
      if (::lstat((data + "/" + name).c_str(), &info) == 0) {
        EXPECT_TRUE(S_ISREG(info.st_mode)) << name << " is still a link";
      }
    }
  };
  std::vector<AutoUpdateCase> cases(4);
  cases[0].name = "link at the installer's name, trusted installer";
  cases[0].prepare = plant("varno_installer.run", outside);
  cases[0].actions = {kDownloaded, kVerified};
  cases[1].name = "link at the installer's name, installer failing its check";
  cases[1].prepare = plant("varno_installer.run", outside);
  cases[1].signer = "wrong-name-signer";
  cases[1].actions = {kDownloaded};
  cases[1].line = "Failed to verify signer's name for update";
  cases[1].level = basis::log::kError;
  cases[2].name = "dangling link at the installer's name";
  cases[2].prepare = plant("varno_installer.run", missing);
  cases[2].actions = {kDownloaded, kVerified};
  cases[3].name = "link at the marker's name";
  cases[3].prepare = plant("autoupdate.tmp", outside);
  cases[3].actions = {kDownloaded, kVerified};
  for (auto& c : cases) {
    c.after = untouched;
    run(c);
  }
}

// Two instances never download into the same file at once: while another
// holds the installation's update lock (downloading, or a start-up deciding),
// a check downloads nothing and leaves the installer file alone. Once the lock
// is free the download runs as usual.
TEST_F(AutoUpdateTest, NothingIsDownloadedWhileAnotherInstanceHoldsTheUpdateLock) {
  // The other instance's hold, as it takes it: an exclusive flock on
  // "update.lock" in the data folder.
  int other = -1;
  AutoUpdateCase held;
  held.name = "update lock held by another instance";
  held.prepare = [&other](const std::string& data) {
    WriteFile(data + "/varno_installer.run", "being written by the other instance");
    other = ::open((data + "/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  };
  held.actions = {kDownloaded};
  held.line = "another instance is downloading the update or installing it";
  held.after = [](const std::string& data, const std::string& requests) {
    EXPECT_EQ(ReadFile(data + "/varno_installer.run"), "being written by the other instance");
    EXPECT_EQ(requests.find("GET /varno_installer.run "), std::string::npos) << requests;
  };
  run(held);

  ::close(other);
  AutoUpdateCase free;
  free.name = "update lock free again";
  free.actions = {kDownloaded, kVerified};
  run(free);
}

TEST_F(AutoUpdateTest, TransferFailuresGiveTheirErrorEvent) {
  std::vector<AutoUpdateCase> cases(7);
  cases[0].name = "server certificate from another root";
  cases[0].server = "other-server";
  cases[0].actions = {kCheckError};
  cases[0].line = "check_for_update::handle_read_content Error: ";
  cases[0].installer_expected = false;
  cases[1].name = "certificate without the address";
  cases[1].server = "name-only-server";
  cases[1].host = "127.0.0.1";
  cases[1].actions = {kCheckError};
  cases[1].line = "check_for_update::handle_read_content Error: ";
  cases[1].installer_expected = false;
  cases[2].name = "manifest without close_notify";
  cases[2].modes = {"/update.json=truncate"};
  cases[2].actions = {kCheckError};
  cases[2].line = "check_for_update::handle_read_content Error: ";
  cases[2].installer_expected = false;
  cases[3].name = "installer without close_notify";
  cases[3].modes = {"/varno_installer.run=truncate"};
  cases[3].actions = {kDownloaded, kDownloadError};
  cases[3].line = "download_update::handle_read_content Error: ";
  cases[4].name = "installer transfer stalls";
  cases[4].modes = {"/varno_installer.run=stall:100"};
  cases[4].tweak = [](update_options& o) { o.stall_timeout = std::chrono::milliseconds(1500); };
  cases[4].actions = {kDownloaded, kDownloadError};
  cases[4].line = "download_update::handle_read_content Error: generic:110";
  cases[5].name = "installer over the size limit";
  cases[5].tweak = [](update_options& o) { o.max_installer_bytes = 100; };
  cases[5].actions = {kDownloaded, kDownloadError};
  cases[5].line = "download_update::handle_read_content Error: generic:27";
  cases[6].name = "manifest transfer stalls";
  cases[6].modes = {"/update.json=stall:5"};
  cases[6].tweak = [](update_options& o) { o.stall_timeout = std::chrono::milliseconds(1500); };
  cases[6].actions = {kCheckError};
  cases[6].line = "check_for_update::handle_read_content Error: generic:110";
  cases[6].installer_expected = false;
  for (const auto& c : cases) run(c);
}

TEST_F(AutoUpdateTest, ManifestsThatOfferNothing) {
  std::vector<AutoUpdateCase> cases(6);
  cases[0].name = "same version";
  cases[0].manifest = AutoUpdateManifest("2.3.0.49");
  cases[1].name = "three-part version";
  cases[1].manifest = AutoUpdateManifest("2.3.1");
  cases[1].line = "is_newer_version - version formating is wrong: curVer(2.3.0.49), newVer(2.3.1).";
  cases[2].name = "update 0";
  cases[2].manifest = R"({"update": 0, "new_version": "9.0.0.0"})";
  cases[3].name = "empty body";
  cases[3].manifest = "";
  cases[3].line = "check_for_update::handle_read_content EOF. m_jsonAttributes.length(): 0";
  cases[4].name = "not found";
  cases[4].modes = {"/update.json=status:404"};
  cases[4].line = "Response returned with status code: 404";
  cases[5].name = "redirect";
  cases[5].modes = {"/update.json=status:302"};
  cases[5].line = "Response returned with status code: 302";
  for (auto& c : cases) {
    c.installer_expected = false;
    run(c);
  }

  AutoUpdateCase broken;
  broken.name = "manifest is not JSON";
  broken.manifest = "{\"update\": 1, \"new_version\": ";
  broken.actions = {kCheckError};
  broken.line = "check_for_update::handle_read_content invalid manifest: ";
  broken.installer_expected = false;
  run(broken);
}

TEST_F(AutoUpdateTest, ManifestLongerThanTheLimitIsAnError) {
  AutoUpdateCase c;
  c.name = "huge manifest";
  c.manifest = AutoUpdateManifest("2.3.0.50") + std::string(max_manifest_bytes, ' ');
  c.actions = {kCheckError};
  c.line = "check_for_update::handle_read_content Error: generic:90";
  c.installer_expected = false;
  run(c);
}

// The log text of an error code: "category:number".
std::string AutoUpdateErrorText(const boost::system::error_code& error) {
  return std::string(error.category().name()) + ":" + std::to_string(error.value());
}

// Replies that a broken or hostile server may send: each ends the check with
// its own outcome, soon and with bounded memory (every endless reply runs
// into a limit: the header's, the manifest's or the installer's).
TEST_F(AutoUpdateTest, RepliesThatBreakTheProtocolEndTheTransfer) {
  namespace http = boost::beast::http;
  const std::string check_error = "check_for_update::handle_read_content Error: ";
  const std::string download_error = "download_update::handle_read_content Error: ";
  const std::string too_long =
      AutoUpdateErrorText(boost::system::errc::make_error_code(boost::system::errc::message_size));
  const std::string too_large = AutoUpdateErrorText(
      boost::system::errc::make_error_code(boost::system::errc::file_too_large));
  const std::string manifest = AutoUpdateManifest("2.3.0.50");
  const std::string ok = "HTTP/1.1 200 OK\r\n";

  std::vector<AutoUpdateCase> cases(14);
  for (auto& c : cases) {
    c.actions = {kCheckError};
    c.installer_expected = false;
  }
  cases[0].name = "header fields without end";
  cases[0].files = {{"head", ok}, {"filler", "X-Filler: " + std::string(1000, 'f') + "\r\n"}};
  cases[0].line = check_error + AutoUpdateErrorText(http::error::header_limit);
  cases[1].name = "status line without end";
  cases[1].files = {{"head", "HTTP/1.1 200 O"}, {"filler", std::string(1000, 'K')}};
  cases[1].actions = {};
  cases[1].line = "handle_read_status_line error";
  cases[2].name = "endless chunked manifest";
  cases[2].files = {{"head", ok + "Transfer-Encoding: chunked\r\n\r\n"},
                    {"filler", "1000\r\n" + std::string(4096, ' ') + "\r\n"}};
  cases[2].line = check_error + too_long;
  cases[3].name = "endless manifest up to the end of the stream";
  cases[3].files = {{"head", "HTTP/1.0 200 OK\r\n\r\n"}, {"filler", std::string(4096, ' ')}};
  cases[3].line = check_error + too_long;
  // Refused at the header, before the short body and the clean close that
  // would otherwise pass for the whole manifest.
  cases[4].name = "manifest declared longer than the limit";
  cases[4].files = {{"reply", ok + "Content-Length: " + std::to_string(max_manifest_bytes + 1) +
                                  "\r\n\r\n" + manifest}};
  cases[4].line = check_error + too_long;
  cases[5].name = "installer in endless chunks";
  cases[5].files = {{"head", ok + "Transfer-Encoding: chunked\r\n\r\n"},
                    {"filler", "1000\r\n" + std::string(4096, 'i') + "\r\n"}};
  cases[5].tweak = [](update_options& o) { o.max_installer_bytes = 1 << 20; };
  cases[5].actions = {kDownloaded, kDownloadError};
  cases[5].line = download_error + too_large;
  cases[5].installer_expected = true;
  cases[6].name = "installer declared longer than the limit";
  cases[6].files = {{"reply", ok + "Content-Length: 600000000\r\n\r\n" + std::string(4096, 'i')}};
  cases[6].actions = {kDownloaded, kDownloadError};
  cases[6].line = download_error + too_large;
  cases[6].installer_expected = true;
  cases[7].name = "manifest shorter than its Content-Length";
  cases[7].files = {{"reply", ok + "Content-Length: " + std::to_string(manifest.size() + 10) +
                                  "\r\n\r\n" + manifest}};
  cases[7].line = check_error + AutoUpdateErrorText(http::error::partial_message);
  cases[8].name = "bytes after the reply's end";
  cases[8].files = {{"reply", ok + "Content-Length: " + std::to_string(manifest.size()) +
                                  "\r\n\r\n" + manifest + "HTTP/1.1 200 OK\r\n\r\n"}};
  cases[8].line = check_error + AutoUpdateErrorText(boost::system::errc::make_error_code(
                                    boost::system::errc::protocol_error));
  cases[9].name = "reply that ends inside its header";
  cases[9].files = {{"reply", ok + "Content-Type: application/json\r\n"}};
  cases[9].line = check_error + AutoUpdateErrorText(http::error::partial_message);
  cases[10].name = "header field that does not parse";
  cases[10].files = {{"reply", ok + "Content-Length: 12x\r\n\r\n" + manifest}};
  cases[10].line = check_error + AutoUpdateErrorText(http::error::bad_content_length);
  cases[11].name = "status that is not a number";
  cases[11].files = {{"reply", "HTTP/1.1 2OO OK\r\n\r\n" + manifest}};
  cases[11].actions = {};
  cases[11].line = "handle_read_status_line: Invalid response";
  cases[12].name = "not an HTTP reply";
  cases[12].files = {{"reply", "SSH-2.0-OpenSSH_9.2\r\n"}};
  cases[12].actions = {};
  cases[12].line = "handle_read_status_line: Invalid response";
  // The status decides before the header ends: an endless header after a
  // 404 costs nothing.
  cases[13].name = "404 with an endless header";
  cases[13].files = {{"head", "HTTP/1.1 404 Not Found\r\n"},
                     {"filler", "X-Filler: " + std::string(1000, 'f') + "\r\n"}};
  cases[13].actions = {};
  cases[13].line = "Response returned with status code: 404";
  for (auto& c : cases) {
    const bool installer = c.actions.size() == 2;
    const std::string path = installer ? "/varno_installer.run=" : "/update.json=";
    c.modes = {path + (c.files.size() == 1 ? "reply:reply" : "endless:head,filler")};
    run(c);
  }
}

// Framings that a server may choose for a good reply: chunks (with
// extensions and a trailer), or a body up to the end of the stream. The
// manifest arrives whole and the update goes on.
TEST_F(AutoUpdateTest, ChunkedAndUnframedRepliesArriveWhole) {
  const std::string manifest = AutoUpdateManifest("2.3.0.50");
  // Chunks of 7 bytes, each with an extension, and a trailer field.
  std::string chunks;
  for (size_t at = 0; at < manifest.size(); at += 7) {
    const std::string piece = manifest.substr(at, 7);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunks += size + std::string(";ext=1\r\n") + piece + "\r\n";
  }
  chunks += "0\r\nX-Trailer: t\r\n\r\n";

  std::vector<AutoUpdateCase> cases(2);
  cases[0].name = "chunked manifest";
  cases[0].files = {{"reply", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks}};
  cases[1].name = "manifest up to the end of the stream";
  cases[1].files = {
      {"reply", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n" + manifest}};
  for (auto& c : cases) {
    c.modes = {"/update.json=reply:reply"};
    c.actions = {kDownloaded, kVerified};
    c.line = "check_for_update::handle_read_content EOF. m_jsonAttributes.length(): " +
             std::to_string(manifest.size());
    run(c);
  }
}

}  // namespace
