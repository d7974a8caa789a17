// Runs a fuzz target over files and directories named on the command line,
// so that the seed corpus and every input that ever failed replay in the
// ordinary test suite, built with any compiler and without libFuzzer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    int count = 0;
    for (int a = 1; a < argc; a++) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[a])) {
            for (const auto& e : fs::directory_iterator(argv[a]))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.')
                    files.push_back(e.path());
        } else {
            files.emplace_back(argv[a]);
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& f : files) {
            std::ifstream s(f, std::ios::binary);
            if (!s) {
                std::fprintf(stderr, "cannot read %s\n", f.string().c_str());
                return 1;
            }
            std::vector<uint8_t> d((std::istreambuf_iterator<char>(s)),
                                   std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s (%zu bytes)\n", f.string().c_str(), d.size());
            LLVMFuzzerTestOneInput(d.data(), d.size());
            count++;
        }
    }
    std::printf("%d inputs replayed\n", count);
    return count > 0 ? 0 : 1;
}
