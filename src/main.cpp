#include <cstdio>
#include <cstring>

#include "util/version.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("karvelt %.*s\n", static_cast<int>(kv::version().size()),
                        kv::version().data());
            return 0;
        }
    }
    std::printf("karvelt %.*s\n", static_cast<int>(kv::version().size()), kv::version().data());
    return 0;
}
