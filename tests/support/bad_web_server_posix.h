// A web server of the project's own for the failures nginx will not make:
// it serves the files below one folder, each way of misbehaving chosen by
// the address, /WAY/N/NAME:
//   cut/N/NAME     the file from the range asked for, with its full length
//                  announced, but only N bytes of it, then the connection
//                  is closed (each request gets N bytes more of a resume)
//   stall/N/NAME   N bytes, then nothing, the connection held open
//   long/N/NAME    the file and N bytes more, all announced
//   short/N/NAME   N bytes fewer than the file, announced so
//   status/N/NAME  the status N with a short text body
//   garbage/0/NAME a reply that is not HTTP
//   drop/0/NAME    the connection closed before any reply
// Ranges ("bytes=FIRST-") are answered with 206; the ETag is the file's
// length and modification time, so a changed file fails If-Range. Listens
// on 127.0.0.1 at a port the system chose. POSIX only, free of GoogleTest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

class BadWebServer {
 public:
  explicit BadWebServer(const std::filesystem::path& root) : m_root(root) {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (m_listener < 0 || pipe(m_stopPipe) != 0 ||
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 64) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      CloseAll();
      throw std::runtime_error("the test web server cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }

  ~BadWebServer() {
    const char stop = 's';
    [[maybe_unused]] const ssize_t written = write(m_stopPipe[1], &stop, 1);
    if (m_acceptor.joinable()) m_acceptor.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      connections.swap(m_connections);
    }
    for (std::thread& connection : connections) connection.join();
    CloseAll();
  }
  BadWebServer(const BadWebServer&) = delete;
  BadWebServer& operator=(const BadWebServer&) = delete;

  std::uint16_t Port() const { return m_port; }
  // "http://127.0.0.1:PORT/" + path.
  std::string Url(const std::string& path = {}) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }
  // How many requests have been answered.
  int Requests() const { return m_requests.load(); }

 private:
  void CloseAll() {
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
    for (int& fd : m_stopPipe) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  // Waits for fd to be readable; false once the server stops.
  bool WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
    for (;;) {
      const int ready = poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  void AcceptLoop() {
    while (WaitReadable(m_listener)) {
      const int client = accept(m_listener, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connections.emplace_back([this, client] {
        Serve(client);
        close(client);
      });
    }
  }

  static bool SendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  }
  static bool SendAll(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size());
  }

  static std::string HeaderValue(const std::string& head, const std::string& name) {
    std::size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      if (head.size() - at > name.size() && head.compare(at, name.size(), name) == 0 &&
          head[at + name.size()] == ':') {
        const std::size_t start = head.find_first_not_of(' ', at + name.size() + 1);
        const std::size_t end = head.find("\r\n", at);
        if (start == std::string::npos || start > end) return {};
        return head.substr(start, end - start);
      }
    }
    return {};
  }

  void Serve(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      if (!WaitReadable(client)) return;
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    ++m_requests;
    // "GET /WAY/N/NAME HTTP/1.1"
    const std::size_t pathStart = head.find(' ');
    const std::size_t pathEnd = head.find(' ', pathStart + 1);
    if (pathStart == std::string::npos || pathEnd == std::string::npos) return;
    const std::string path = head.substr(pathStart + 2, pathEnd - pathStart - 2);
    const std::size_t firstSlash = path.find('/');
    const std::size_t secondSlash = path.find('/', firstSlash + 1);
    if (firstSlash == std::string::npos || secondSlash == std::string::npos ||
        path.find("..") != std::string::npos) {
      SendAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string way = path.substr(0, firstSlash);
    const std::uint64_t n = std::stoull(path.substr(firstSlash + 1, secondSlash - firstSlash - 1));
    const std::filesystem::path file = m_root / path.substr(secondSlash + 1);

    if (way == "drop") return;
    if (way == "garbage") {
      SendAll(client, "hello, this is not a web server\r\n");
      return;
    }
    if (way == "status") {
      const std::string body = "status " + std::to_string(n) + "\n";
      SendAll(client, "HTTP/1.1 " + std::to_string(n) + " Test\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      SendAll(client, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(file, error).time_since_epoch().count();
    const std::string etag =
        "\"" + std::to_string(bytes.size()) + "-" + std::to_string(modified) + "\"";

    std::uint64_t from = 0;
    const std::string range = HeaderValue(head, "Range");
    const std::string ifRange = HeaderValue(head, "If-Range");
    if (range.rfind("bytes=", 0) == 0 && (ifRange.empty() || ifRange == etag)) {
      from = std::stoull(range.substr(6));
    }
    if (from > bytes.size()) {
      SendAll(client,
              "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
      return;
    }
    std::string body = bytes.substr(from);
    std::uint64_t announced = body.size();
    std::uint64_t sent = body.size();
    if (way == "cut") {
      sent = std::min<std::uint64_t>(n, body.size());
    } else if (way == "stall") {
      sent = std::min<std::uint64_t>(n, body.size());
    } else if (way == "long") {
      body.append(n, 'x');
      announced = sent = body.size();
    } else if (way == "short") {
      announced = sent = body.size() > n ? body.size() - n : 0;
    }
    std::string reply = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    reply += "Content-Length: " + std::to_string(announced) + "\r\n";
    if (from > 0) {
      reply += "Content-Range: bytes " + std::to_string(from) + "-" +
               std::to_string(from + announced - 1) + "/" +
               std::to_string(way == "long" ? bytes.size() + n : bytes.size()) + "\r\n";
    }
    reply += "ETag: " + etag + "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    if (!SendAll(client, reply) || !SendAll(client, body.data(), sent)) return;
    if (way == "stall") {
      // Held open until the client gives up or the server stops.
      while (WaitReadable(client)) {
        if (recv(client, buffer, sizeof buffer, 0) <= 0) return;
      }
    }
  }

  std::filesystem::path m_root;
  int m_listener = -1;
  int m_stopPipe[2] = {-1, -1};
  std::uint16_t m_port = 0;
  std::atomic<int> m_requests{0};
  std::mutex m_mutex;
  std::vector<std::thread> m_connections;
  std::thread m_acceptor;
};

}  // namespace velmora::test
