// Regression runner for a fuzz entry point: replays every file of the directories or files given
// on the command line, in name order, then a few fixed seeds (empty, short and long inputs). An
// input that ends the process (a failed check, a sanitizer's report, a fatal signal) or leaks is
// named on standard error. A path that cannot be read fails the run, so that a corpus moved away
// is not taken for an empty one.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Defined only when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// UBSan ends a run with abort, which the SIGABRT handler below names: where its runtime is a
// library apart from the address sanitizer's, the death callback does not reach it.
extern "C" __attribute__((visibility("default"), used)) const char *__ubsan_default_options() {
    return "abort_on_error=1";
}

namespace {

// The input being run, as the failure line names it; empty between inputs. A fixed buffer, so
// that a signal handler can read it.
char current_input[4096];

void write_error(const char *text) {
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
}

// Once: a sanitizer's death callback may be followed by its abort.
void name_current_input() {
    if (current_input[0] == '\0')
        return;
    write_error("\nfuzz regression: failing input: ");
    write_error(current_input);
    write_error("\n");
    current_input[0] = '\0';
}

void on_fatal_signal(int signal_number) {
    name_current_input();
    raise(signal_number);  // the default action, restored on entry
}

// A sanitizer names the input from its death callback, after its report; a fatal signal that no
// sanitizer handles, from a handler of ours.
void name_failing_input_on_exit() {
    if (__sanitizer_set_death_callback != nullptr)
        __sanitizer_set_death_callback(name_current_input);
    for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction existing {};
        if (sigaction(signal_number, nullptr, &existing) != 0 || existing.sa_handler != SIG_DFL)
            continue;
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(signal_number, &action, nullptr);
    }
}

void run_input(const std::string &name, const uint8_t *data, size_t size) {
    std::snprintf(current_input, sizeof current_input, "%s", name.c_str());
    LLVMFuzzerTestOneInput(data, size);
    if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) {
        std::fprintf(stderr, "\nfuzz regression: failing input (a leak, reported above): %s\n", current_input);
        std::_Exit(1);
    }
    current_input[0] = '\0';
}

bool run_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool complete = ferror(f) == 0;
    fclose(f);
    if (complete)
        run_input(path, bytes.data(), bytes.size());
    return complete;
}

// Counts the files run; false, with the path on standard error, when one cannot be read.
bool run_path(const std::string &path, size_t &count) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "fuzz regression: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (!run_file(path)) {
            std::fprintf(stderr, "fuzz regression: cannot read %s\n", path.c_str());
            return false;
        }
        ++count;
        return true;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "fuzz regression: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (!run_path(path + "/" + name, count))
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    name_failing_input_on_exit();
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        if (!run_path(argv[i], count))
            return 1;
    }
    std::vector<uint8_t> seed(4096);
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{40}, size_t{400}, size_t{4096}}) {
        for (size_t i = 0; i < size; ++i) {
            seed[i] = static_cast<uint8_t>(i * 37 + size);
        }
        run_input("built-in seed of " + std::to_string(size) + " bytes", seed.data(), size);
    }
    printf("replayed %zu inputs and 6 built-in seeds\n", count);
    return 0;
}
