// A real web server for the tests: Debian's nginx, started on free local
// ports with a prefix and a configuration of its own, serving one folder
// over HTTP and over HTTPS with a certificate made on the spot by a
// certificate authority of its own, and stopped by its process id. POSIX
// only; free of GoogleTest, so that the test web program can use it too.
//
// Besides the folder itself, at the same names:
//   /slow/NAME     the folder at a limited rate (Options::slowBytesPerSecond)
//   /loop/NAME     a redirect to itself
//   /moved/NAME    a redirect to /NAME
// and HTTPS with a certificate for another name on the port WrongNamePort.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::test {

// Starts words[0] (looked up in PATH) with the rest as its arguments,
// standard input on /dev/null and standard output and error appended to
// logPath. Its process id, or -1 when it did not start.
inline pid_t StartLogged(const std::vector<std::string>& words, const std::string& logPath) {
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Runs program with args to its end, output to logPath; its exit status,
// -1 when it did not start or did not exit.
inline int RunQuietly(const std::vector<std::string>& words, const std::string& logPath) {
  const pid_t pid = StartLogged(words, logPath);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A port on 127.0.0.1 that nobody listens on at this moment. Another
// process may take it before the caller does; callers retry on failure.
inline std::uint16_t FreeLocalPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Listening(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A certificate authority and server certificates signed by it, made with
// the openssl program in folder: ca.pem, and for each name given NAME.pem
// and NAME.key (for "localhost": also valid for 127.0.0.1 and ::1).
inline void MakeTestCertificates(const std::filesystem::path& folder,
                                 const std::vector<std::string>& names) {
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "openssl.log").string();
  const auto path = [&](const std::string& name) { return (folder / name).string(); };
  if (RunQuietly({"openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "ec",
                  "-pkeyopt",
                  "ec_paramgen_curve:P-256",
                  "-nodes",
                  "-keyout",
                  path("ca.key"),
                  "-out",
                  path("ca.pem"),
                  "-days",
                  "2",
                  "-subj",
                  "/CN=Velmora test authority",
                  "-addext",
                  "basicConstraints=critical,CA:TRUE",
                  "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 log) != 0) {
    throw std::runtime_error("openssl cannot make the test authority; see " + log);
  }
  for (const std::string& name : names) {
    const std::string alt =
        name == "localhost" ? "DNS:localhost,IP:127.0.0.1,IP:::1" : "DNS:" + name;
    {
      std::ofstream extensions(path(name + ".ext"));
      extensions << "subjectAltName=" << alt << "\n"
                 << "basicConstraints=CA:FALSE\n"
                 << "extendedKeyUsage=serverAuth\n";
    }
    if (RunQuietly(
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name},
            log) != 0 ||
        RunQuietly({"openssl", "x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"),
                    "-CAkey", path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"),
                    "-days", "2", "-extfile", path(name + ".ext")},
                   log) != 0) {
      throw std::runtime_error("openssl cannot make a certificate for " + name + "; see " + log);
    }
  }
}

class NginxServer {
 public:
  struct Options {
    // The rate of the /slow/ names.
    std::uint64_t slowBytesPerSecond = 256 * 1024;
  };

  // Serves root (which must exist); prefix is a fresh folder for nginx's
  // own files (configuration, logs, certificates). Throws when nginx does
  // not come up.
  NginxServer(const std::filesystem::path& root, const std::filesystem::path& prefix)
      : NginxServer(root, prefix, Options{}) {}
  NginxServer(const std::filesystem::path& root, const std::filesystem::path& prefix,
              const Options& options)
      : m_root(std::filesystem::absolute(root)), m_prefix(std::filesystem::absolute(prefix)) {
    std::filesystem::create_directories(m_prefix / "logs");
    std::filesystem::create_directories(m_prefix / "temp");
    MakeTestCertificates(m_prefix / "tls", {"localhost", "other.invalid"});
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
      m_port = FreeLocalPort();
      m_tlsPort = FreeLocalPort();
      m_wrongNamePort = FreeLocalPort();
      WriteConfig(options);
      Start();
    }
    if (m_pid < 0) {
      throw std::runtime_error("nginx did not start; see " + (m_prefix / "logs").string());
    }
  }

  ~NginxServer() { Stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t Port() const { return m_port; }
  std::uint16_t TlsPort() const { return m_tlsPort; }
  std::uint16_t WrongNamePort() const { return m_wrongNamePort; }
  pid_t Pid() const { return m_pid; }
  // "http://127.0.0.1:PORT/" + path.
  std::string Url(const std::string& path = {}) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  // "https://localhost:PORT/" + path, with the name the certificate is for.
  std::string TlsUrl(const std::string& path = {}) const {
    return "https://localhost:" + std::to_string(m_tlsPort) + "/" + path;
  }
  std::string WrongNameUrl(const std::string& path = {}) const {
    return "https://localhost:" + std::to_string(m_wrongNamePort) + "/" + path;
  }
  // The authority that signed the server's certificates (PEM).
  std::string CaFile() const { return (m_prefix / "tls" / "ca.pem").string(); }
  const std::filesystem::path& Root() const { return m_root; }
  // nginx's own folder: nginx.conf, logs/access.log, logs/error.log.
  const std::filesystem::path& Prefix() const { return m_prefix; }

  void Stop() {
    if (m_pid < 0) return;
    // SIGTERM is nginx's fast shutdown: the master ends its workers first.
    kill(m_pid, SIGTERM);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
  }

 private:
  void WriteConfig(const Options& options) {
    const std::string prefix = m_prefix.string();
    const std::string tls = (m_prefix / "tls").string();
    std::ofstream config(m_prefix / "nginx.conf");
    // As root, workers would run as nobody, who cannot read a private
    // test folder.
    if (geteuid() == 0) config << "user root;\n";
    config << "worker_processes 1;\n"
           << "pid " << prefix << "/logs/nginx.pid;\n"
           << "error_log " << prefix << "/logs/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  access_log " << prefix << "/logs/access.log;\n"
           << "  client_body_temp_path " << prefix << "/temp/body;\n"
           << "  proxy_temp_path " << prefix << "/temp/proxy;\n"
           << "  fastcgi_temp_path " << prefix << "/temp/fastcgi;\n"
           << "  uwsgi_temp_path " << prefix << "/temp/uwsgi;\n"
           << "  scgi_temp_path " << prefix << "/temp/scgi;\n"
           << "  types { application/json json; }\n"
           << "  default_type application/octet-stream;\n"
           << "  sendfile on;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << m_port << ";\n"
           << "    listen 127.0.0.1:" << m_tlsPort << " ssl;\n"
           << "    server_name localhost;\n"
           << "    ssl_certificate " << tls << "/localhost.pem;\n"
           << "    ssl_certificate_key " << tls << "/localhost.key;\n"
           << "    root " << m_root.string() << ";\n"
           << "    location /slow/ { alias " << m_root.string() << "/; limit_rate "
           << options.slowBytesPerSecond << "; }\n"
           << "    location /loop/ { return 302 $uri; }\n"
           << "    location /moved/ { rewrite ^/moved/(.*)$ /$1 redirect; }\n"
           << "  }\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << m_wrongNamePort << " ssl;\n"
           << "    ssl_certificate " << tls << "/other.invalid.pem;\n"
           << "    ssl_certificate_key " << tls << "/other.invalid.key;\n"
           << "    root " << m_root.string() << ";\n"
           << "  }\n"
           << "}\n";
  }

  void Start() {
    const std::string prefix = m_prefix.string() + "/";
    const std::string configPath = (m_prefix / "nginx.conf").string();
    const std::string log = (m_prefix / "logs" / "start.log").string();
    // Debian puts nginx in /usr/sbin, which a user's PATH may lack.
    const char* program = access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    const pid_t pid =
        StartLogged({program, "-p", prefix, "-c", configPath, "-g", "daemon off;"}, log);
    if (pid < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;  // it gave up: a port was taken
      if (Listening(m_port) && Listening(m_tlsPort) && Listening(m_wrongNamePort)) {
        m_pid = pid;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }

  std::filesystem::path m_root;
  std::filesystem::path m_prefix;
  std::uint16_t m_port = 0;
  std::uint16_t m_tlsPort = 0;
  std::uint16_t m_wrongNamePort = 0;
  pid_t m_pid = -1;
};

}  // namespace velmora::test
