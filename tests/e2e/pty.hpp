// A child process on a pseudo-terminal, as a person at a terminal would run it: the test
// reads what appears on the screen and types answers at the prompts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morvika::e2e {

class Pty {
 public:
  struct Options {
    // Run the child as user and group nobody (65534) when the test runs as root, so that
    // file permissions refuse it as they refuse an ordinary user.
    bool unprivileged = false;
  };

  // Starts program with args and exactly the environment env, its standard input, output
  // and error on the terminal (canonical input with echo, as a login terminal has).
  Pty(const std::string& program, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, Options options);
  Pty(const std::string& program, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env)
      : Pty(program, args, env, Options{}) {}
  ~Pty();  // kills a child still running
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Waits until text appears on the screen after what earlier waits matched; false when the
  // child ends or timeout passes first.
  bool wait_for(std::string_view text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Types bytes at the keyboard ("\n" is Enter).
  void type(std::string_view bytes);
  // Ctrl-D at the start of a line: the reader sees end of input.
  void eof();
  // Reads the rest of the screen until the child has closed the terminal, then waits for its
  // exit. The exit status, or -1 when it did not exit normally or was killed at the time-out.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Everything shown so far, carriage returns removed.
  const std::string& screen() const { return screen_; }

 private:
  // Reads what is available within timeout; false once the terminal is closed.
  bool pump(std::chrono::milliseconds timeout);

  int master_ = -1;
  pid_t pid_ = -1;
  bool closed_ = false;
  bool reaped_ = false;
  std::size_t matched_ = 0;
  std::string screen_;
};

}  // namespace morvika::e2e
