// `velmora-patch hold-marker NAME` as a child process, standing in for the
// game's runner, its launcher or another installer: it holds the presence
// marker from the moment it prints "holding NAME" until its standard input
// closes or it is killed. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace velmora::test {

class HoldMarkerProcess {
 public:
  // program: the velmora-patch binary.
  HoldMarkerProcess(const std::string& program, const std::string& name) : m_name(name) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::string path = program;
    std::string command = "hold-marker";
    std::vector<char*> argv{path.data(), command.data(), m_name.data(), nullptr};
    const int spawned = posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    m_output = output[0];
    if (spawned != 0) {
      m_pid = -1;
      ADD_FAILURE() << "cannot start " << program << ": " << spawned;
    }
  }
  ~HoldMarkerProcess() {
    CloseInput();
    if (m_output >= 0) close(m_output);
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  HoldMarkerProcess(const HoldMarkerProcess&) = delete;
  HoldMarkerProcess& operator=(const HoldMarkerProcess&) = delete;

  // Started and not yet waited for.
  bool Running() const { return m_pid > 0; }

  // The first line it prints; "holding NAME" once it holds the marker.
  std::string FirstLine() {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      const ssize_t got = read(m_output, &c, 1);
      if (got == 1)
        line += c;
      else if (got == 0 || errno != EINTR)
        break;
    }
    return line;
  }
  bool WaitUntilHolding() { return FirstLine() == "holding " + m_name + "\n"; }

  void CloseInput() {
    if (m_input >= 0) close(m_input);
    m_input = -1;
  }
  void Signal(int number) {
    if (m_pid > 0) kill(m_pid, number);
  }

  // The exit status, or 128 + the signal that ended it; -1 when it is not
  // running (any more).
  int Wait() {
    if (m_pid <= 0) return -1;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

 private:
  std::string m_name;
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
};

}  // namespace velmora::test
