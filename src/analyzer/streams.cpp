#include "analyzer/streams.hpp"

#include <utility>

#include "audio/devices.hpp"
#include "log/log.hpp"

namespace kv::analyzer {

namespace {

constexpr std::string_view kGeneratorTarget = "Karvelt::engine::generator";

std::string list_text(const std::vector<std::uint64_t>& values) {
    std::string s = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(values[i]);
    }
    return s + "]";
}

Result<OutputStream, std::string> open_output(
    const RunStreamSettings& s, const std::shared_ptr<generator::SharedParams>& params,
    std::shared_ptr<generator::OutputTap>& tap, audio::Layer& layer) {
    auto device = capture::find_device(s.host, s.out_device, false, layer);
    if (!device) return Err(std::move(device.error()));
    auto config = capture::choose_config(**device, false, s.sample_rate);
    if (!config) return Err(std::move(config.error()));
    const std::uint64_t channels = config->channels;
    for (const std::uint64_t c : s.out_channels) {
        if (c >= channels) {
            return Err("output has " + std::to_string(channels) + " channels, channel " +
                       std::to_string(c + 1) + " not available");
        }
    }

    generator::Generator g;
    g.mask.assign(channels, 0);
    for (const std::uint64_t c : s.out_channels)
        g.mask[c] = 1;
    params->load(g.current);
    g.gain = generator::gain_of(g.current.gen_db);
    g.rate = static_cast<float>(config->rate);
    g.params = params;
    g.channels = config->channels;
    g.tap_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto output_lost = std::make_shared<std::atomic<bool>>(false);
    auto xruns = std::make_shared<std::atomic<std::uint64_t>>(0);
    if (s.ref_internal) {
        tap = std::make_shared<generator::OutputTap>(config->rate);
        g.scratch.reserve(config->rate);
        g.tap = tap;
        g.tap_limit = std::size_t{10} * config->rate;
    }

    using Callback = void (*)(generator::Generator&, void*, std::size_t);
    const Callback callback = audio::visit_format(
        config->format,
        []<audio::SampleFormat F>() -> Callback { return &generator::on_output<F>; },
        Callback{nullptr});
    if (!callback) {
        return Err("unsupported output sample format " + audio::config_format_name(*config));
    }
    OutputStream out;
    out.output_lost = output_lost;
    out.tap_dropped = g.tap_dropped;
    out.xruns = xruns;
    out.sample_rate = config->rate;
    out.config = *config;
    // Held by pointer: a copy of the callback must not copy the scratch (a copied vector
    // loses its room).
    auto state = std::make_shared<generator::Generator>(std::move(g));
    auto stream = (*device)->build_output(
        *config,
        [state, callback](void* samples, std::size_t count) {
            try {
                callback(*state, samples, count);
            } catch (...) {
                // A lock it held is marked failed; the run meets it there.
            }
        },
        [output_lost, xruns](const audio::StreamError& e) {
            generator::on_output_error(*output_lost, *xruns, e);
        });
    if (!stream) return Err(std::move(stream.error()));
    if (auto played = (*stream)->play(); !played) return Err(std::move(played.error()));
    out.stream = std::move(*stream);

    log::log_target(kGeneratorTarget)
        .info(log::with_fields("output started", {{"rate", std::to_string(config->rate)},
                                                  {"channels", std::to_string(config->channels)},
                                                  {"fmt", audio::config_format_name(*config)},
                                                  {"outs", list_text(s.out_channels)}}));
    return out;
}

}  // namespace

RunStreams& RunStreams::operator=(RunStreams&& other) noexcept {
    if (this != &other) {
        close();
        params = std::move(other.params);
        tap = std::move(other.tap);
        output = std::move(other.output);
        input = std::move(other.input);
        rate_mismatch = std::move(other.rate_mismatch);
        fs = other.fs;
    }
    return *this;
}

RunStreams::~RunStreams() {
    close();
}

void RunStreams::close() {
    input.stream.reset();
    if (output) output->stream.reset();
}

Result<RunStreams, OpenFailure> open_run_streams(const RunStreamSettings& s, audio::Layer& layer) {
    RunStreams run;
    run.params = std::make_shared<generator::SharedParams>(generator::GeneratorParams{
        .sine_hz = s.sine_hz, .sweep_secs = s.sweep_secs, .gen_db = s.gen_db, .signal = s.signal});

    if (s.out_device.empty()) {
        if (s.ref_internal) {
            return Err(OpenFailure{"output", "pick an output device for the generator"});
        }
    } else {
        auto out = open_output(s, run.params, run.tap, layer);
        if (!out) return Err(OpenFailure{"output", std::move(out.error())});
        run.output = std::move(*out);
    }

    const std::optional<std::uint64_t> ref =
        s.ref_internal ? std::nullopt : std::optional<std::uint64_t>(s.ref_channel);
    auto in = capture::start_input(s.host, s.device, s.mic_channel, ref, s.sample_rate, layer);
    if (!in) {
        // `run` closes the output on the way out.
        return Err(OpenFailure{"input", std::move(in.error())});
    }
    run.input = std::move(*in);
    if (run.output && s.ref_internal && run.output->sample_rate != run.input.sample_rate) {
        run.rate_mismatch = "Output runs at " + std::to_string(run.output->sample_rate) +
                            " Hz, input at " + std::to_string(run.input.sample_rate) + " Hz";
    }
    run.fs = static_cast<float>(run.input.sample_rate);
    return run;
}

}  // namespace kv::analyzer
