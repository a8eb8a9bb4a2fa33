// The web servers a test downloads from, one folder (Root) served by all:
// nginx over HTTP, over HTTPS with a certificate for "localhost" and with
// one for another name, and the project's misbehaving server
// (support/bad_web_server_posix.h). On POSIX each test starts its own; on
// Windows, under Wine, the tests share the ones scripts/test-windows
// started for the run (velmora-test-web), and each test serves a folder of
// its own below theirs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "support/scratch_folder.h"

#ifdef _WIN32
#include <cstdlib>
#include <sstream>
#else
#include "support/bad_web_server_posix.h"
#include "support/nginx_server_posix.h"
#endif

namespace velmora::test {

class TestWeb {
 public:
#ifdef _WIN32
  // VELMORA_TEST_WEB: "HTTP_PORT TLS_PORT WRONG_NAME_PORT BAD_PORT SLOW_RATE ROOT CA_FILE",
  // the paths as Wine shows them to a Windows program.
  TestWeb() {
    const char* description = std::getenv("VELMORA_TEST_WEB");
    if (description == nullptr) return;
    std::istringstream in(description);
    std::string root;
    in >> m_port >> m_tlsPort >> m_wrongNamePort >> m_badPort >> m_slowRate >> root >> m_caFile;
    std::random_device random;
    m_folder = "t" + std::to_string(random()) + std::to_string(random());
    m_root = std::filesystem::path(root) / m_folder;
    std::filesystem::create_directories(m_root);
    m_prefix = m_folder + "/";
  }
  ~TestWeb() {
    std::error_code error;
    if (!m_folder.empty()) std::filesystem::remove_all(m_root, error);
  }
  bool Available() const { return !m_folder.empty(); }
#else
  TestWeb() : TestWeb(NginxServer::Options{}) {}
  explicit TestWeb(const NginxServer::Options& options)
      : m_root(m_scratch.Path() / "www"), m_slowRate(options.slowBytesPerSecond) {
    std::filesystem::create_directories(m_root);
    m_nginx = std::make_unique<NginxServer>(m_root, m_scratch.Path() / "nginx", options);
    m_bad = std::make_unique<BadWebServer>(m_root);
    m_port = m_nginx->Port();
    m_tlsPort = m_nginx->TlsPort();
    m_wrongNamePort = m_nginx->WrongNamePort();
    m_badPort = m_bad->Port();
    m_caFile = m_nginx->CaFile();
  }
  bool Available() const { return true; }
  NginxServer& Nginx() { return *m_nginx; }
  // How many requests the misbehaving server has answered.
  int Requests() const { return m_bad->Requests(); }
#endif
  TestWeb(const TestWeb&) = delete;
  TestWeb& operator=(const TestWeb&) = delete;

  // The folder served; name below is a path relative to it.
  const std::filesystem::path& Root() const { return m_root; }
  std::string Url(const std::string& name = {}) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + m_prefix + name;
  }
  std::string SlowUrl(const std::string& name = {}) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/slow/" + m_prefix + name;
  }
  std::string TlsUrl(const std::string& name = {}) const {
    return "https://localhost:" + std::to_string(m_tlsPort) + "/" + m_prefix + name;
  }
  std::string WrongNameUrl(const std::string& name = {}) const {
    return "https://localhost:" + std::to_string(m_wrongNamePort) + "/" + m_prefix + name;
  }
  // A folder whose every name redirects to itself.
  std::string LoopUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/loop/"; }
  std::string MovedUrl(const std::string& name = {}) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/moved/" + m_prefix + name;
  }
  // The misbehaving server's way (see bad_web_server_posix.h), e.g.
  // BadUrl("cut", 4096) + NAME.
  std::string BadUrl(const std::string& way, std::uint64_t n) const {
    return "http://127.0.0.1:" + std::to_string(m_badPort) + "/" + way + "/" + std::to_string(n) +
           "/" + m_prefix;
  }
  // An address where nothing listens.
  std::string RefusedUrl() const { return "http://127.0.0.1:1/"; }
  std::string CaFile() const { return m_caFile; }
  std::uint64_t SlowRate() const { return m_slowRate; }

 private:
#ifndef _WIN32
  ScratchFolder m_scratch;
#endif
  std::filesystem::path m_root;
  std::string m_folder;
  std::string m_prefix;
  std::uint16_t m_port = 0;
  std::uint16_t m_tlsPort = 0;
  std::uint16_t m_wrongNamePort = 0;
  std::uint16_t m_badPort = 0;
  std::uint64_t m_slowRate = 0;
  std::string m_caFile;
#ifndef _WIN32
  std::unique_ptr<NginxServer> m_nginx;
  std::unique_ptr<BadWebServer> m_bad;
#endif
};

}  // namespace velmora::test
