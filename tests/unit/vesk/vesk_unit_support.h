// Unit test support for the console tool's objects: what they print caught in a file, and their
// input read from a pipe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "console_input.h"
#include "vesk_test_support.h"

namespace vesk_test {

// What the dialogs write to standard output (or another descriptor), caught in a file while the
// object lives.
class CapturedOutput {
  public:
    explicit CapturedOutput(int descriptor = STDOUT_FILENO)
        : descriptor_(descriptor), path_(dir_.path("out")) {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_ = dup(descriptor_);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, descriptor_);
        close(fd);
    }
    ~CapturedOutput() { Stop(); }
    std::string Stop() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(saved_, descriptor_);
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }

  private:
    TempDir dir_;
    int descriptor_;
    std::string path_;
    int saved_ = -1;
};

// A console input over a pipe holding text.
class PipedInput {
  public:
    explicit PipedInput(const std::string &text) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]);
        fd_ = ends[0];
        input_ = std::make_unique<vesk::ConsoleInput>(fd_);
    }
    ~PipedInput() { close(fd_); }
    vesk::ConsoleInput &input() { return *input_; }

  private:
    int fd_ = -1;
    std::unique_ptr<vesk::ConsoleInput> input_;
};

}  // namespace vesk_test
