// Regression runner for a fuzz entry point: replays every file of the directories or files
// given on the command line, then a few fixed seeds (empty, short and long inputs).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void run_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

void run_path(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        run_file(path);
        return;
    }
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            run_path(path + "/" + entry->d_name);
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        run_path(argv[i]);
    }
    std::vector<uint8_t> seed(4096);
    for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{40}, size_t{400}, size_t{4096}}) {
        for (size_t i = 0; i < size; ++i) {
            seed[i] = static_cast<uint8_t>(i * 37 + size);
        }
        LLVMFuzzerTestOneInput(seed.data(), size);
    }
    printf("replayed\n");
    return 0;
}
