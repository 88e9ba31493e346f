// The release check on a 100 MB installer. BM_VerifyRelease100MB streams the file from disk
// through SHA-256 and the Ed25519 check at once, as a download does; the two floors are
// libsodium alone on the same bytes held in memory. BM_Download100MB installs a 100 MB release
// from a local HTTPS server and reports the process's peak resident memory over the download.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "update/install.hpp"
#include "update/testing/release_server.hpp"
#include "update/testing/release_signing.hpp"
#include "util/testing/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kv::update;

constexpr std::size_t kBytes = 100'000'000;

// A runnable installer of 100 MB: a script that exits at once, padded with a comment line.
std::string release_bytes() {
    std::string b = "#!/bin/sh\nexit 0\n#";
    b.resize(kBytes, 'k');
    b.back() = '\n';
    return b;
}

// The release on disk and its signed manifest, made once; its bytes are not kept in memory, so
// that the download's peak counts only what the download holds.
struct Release {
    kv::test::ScratchDir dir;
    fs::path path = dir / "karvelt-bench.run";
    UpdateInfo info;
    Release() {
        const std::string bytes = release_bytes();
        std::ofstream(path, std::ios::binary) << bytes;
        info = test::signed_manifest({.version_epoch = 4000000000,
                                      .version_display = "2096.10.02-0706",
                                      .filename = "karvelt-bench.run",
                                      .bytes = bytes,
                                      .platform = Platform::KarveltLinux});
    }
};

const Release& release() {
    static const Release r;
    return r;
}

void BM_VerifyRelease100MB(benchmark::State& state) {
    const Release& file = release();
    const PublicKey key = test::test_public_key();
    const auto sig = decode_signature(file.info.signature);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (auto _ : state) {
        int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        ReleaseCheck check(key, sig);
        ssize_t n;
        while ((n = read(fd, buffer.data(), buffer.size())) > 0) {
            check.update({buffer.data(), static_cast<std::size_t>(n)});
        }
        close(fd);
        auto outcome = check.finish();
        if (!outcome.signature_valid || outcome.sha256_hex != file.info.sha256) {
            state.SkipWithError("the release did not verify");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_VerifyRelease100MB)->Unit(benchmark::kMillisecond);

void BM_Sha256Floor100MB(benchmark::State& state) {
    const std::string bytes = release_bytes();
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    for (auto _ : state) {
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size());
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Sha256Floor100MB)->Unit(benchmark::kMillisecond);

void BM_Ed25519Floor100MB(benchmark::State& state) {
    const std::string bytes = release_bytes();
    const auto sig = decode_signature(release().info.signature);
    const PublicKey key = test::test_public_key();
    for (auto _ : state) {
        int rc = crypto_sign_verify_detached(sig->data(),
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size(), key.data());
        if (rc != 0) state.SkipWithError("the release did not verify");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Ed25519Floor100MB)->Unit(benchmark::kMillisecond);

// VmHWM of this process in KiB.
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    }
    return -1;
}

void BM_Download100MB(benchmark::State& state) {
    const Release& file = release();
    test::ReleaseServer server;
    kv::test::ScopedEnv env("KARVELT_SERVER_URL", server.url());
    UpdateProduct product = this_product();
    const UpdateInfo& info = file.info;
    server.route(download_url(product, info).substr(server.url().size()), {.body_file = file.path});
    InstallOptions options;
    options.http.ca_file = server.ca_file();
    double peak_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        options.download_base = server.scratch("updates");
        fs::create_directories(options.download_base);
        // The floors held the release in memory: the peak is counted afresh from here.
        std::ofstream("/proc/self/clear_refs") << "5";
        state.ResumeTiming();
        auto installed = install_update(info, product, options);
        state.PauseTiming();
        if (!installed) {
            state.SkipWithError(installed.error().c_str());
            break;
        }
        peak_mib = std::max(peak_mib, peak_resident_kib() / 1024.0);
        fs::remove_all(options.download_base);
        state.ResumeTiming();
    }
    state.counters["peak_rss_MiB"] = peak_mib;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Download100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
