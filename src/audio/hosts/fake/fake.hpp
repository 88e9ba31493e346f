#pragma once
// The fake world: an in-process audio layer for tests, with the real host names. Its devices are
// programmed (any ids, names, ranges and formats, and faults: unreadable ids or names, failing
// lists, ranges, builds and starts), and its streams run on a manual clock: `advance` calls the
// data callbacks of every playing stream for the time that passed, output streams first.
//
// Routes carry what output devices play to input devices: each route takes one output channel
// to one input channel with a delay, a gain, a digital filter and white noise; each device's clock
// may run off by some ppm (and an input's may move while it runs), frames may be dropped before
// they reach an input, and an input's timeline may jump. Errors of any kind can be sent to the
// streams of a device, and adding or removing a PulseAudio device or changing a default wakes the
// device watches.
//
// A route's input frame m reads the output signal at output frame
//     p = (t_in(m) − t_out0) × output rate × (1 + output ppm) − delay − jump,
// where t_in(m) is the world time of that input frame (its stream's start plus m frames at the
// input rate, stretched by the input's ppm, or by the ppm of each moment while its clock bends)
// and t_out0 the output stream's start: two streams started at the same instant with equal
// rates, no ppm and a whole delay pass samples through bit for bit; anything else is read between
// samples by a band-limited interpolation, as a rate converter would. The filter runs at the
// input's rate after the gain; the noise is added after the filter.
//
// Threads: every method may be called from any thread. Callbacks run on the thread that calls
// `advance` (or the real-time driver's thread), under the world's lock: a callback must not call
// into the world. A stream destroyed on another thread waits for a running `advance` to finish.
// `KARVELT_AUDIO=fake` makes `audio_layer()` the process world's layer (process_world()): a
// stereo loop on the PulseAudio host driven by the real-time driver.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/layer.hpp"
#include "util/clock.hpp"

namespace kv::audio::fake {

// Host indices, as in proto::kAudioHosts.
inline constexpr std::size_t kAlsa = 0;
inline constexpr std::size_t kPulse = 1;

struct FakeDevice {
    std::string raw_id;  // the device id is "<host id text>:<raw_id>"
    std::string name;
    std::optional<std::string> driver;
    bool input = false;
    bool output = false;
    std::optional<std::uint16_t> default_channels;  // for each direction it serves
    std::vector<ConfigRange> ranges;                // offered for each direction it serves

    // Faults.
    bool id_unreadable = false;
    bool description_unreadable = false;
    std::optional<std::string> ranges_error;  // config_ranges fails with this text
    std::optional<std::string> build_error;   // building a stream fails with this text
    std::optional<std::string> play_error;    // starting a stream fails with this text

    // A device of one direction with one range at one rate, whose default has its channels.
    static FakeDevice simple(std::string raw_id, Direction direction, std::uint16_t channels,
                             std::uint32_t rate, SampleFormat format = SampleFormat::F32);
};

struct FakeRoute {
    std::string from;  // output device id, e.g. "pulse:out"
    std::uint16_t from_channel = 0;
    std::string to;  // input device id
    std::uint16_t to_channel = 0;
    double delay = 0.0;  // in frames of the output's rate
    float gain = 1.0f;
    // A digital filter y = (b ∗ x − (a[1..] ∗ y)) / a[0], at the input's rate.
    std::vector<double> b{1.0};
    std::vector<double> a{1.0};
    float noise_rms = 0.0f;  // white noise, added after the filter
    // A cable (a reference looped back): the input's path moves leave it; its buffer jumps not.
    bool cable = false;
};

namespace detail {
struct World;
struct Driver;
}  // namespace detail

class FakeWorld {
  public:
    // A world without devices at time 0, one 10 ms block per callback.
    FakeWorld();
    ~FakeWorld();
    FakeWorld(const FakeWorld&) = delete;
    FakeWorld& operator=(const FakeWorld&) = delete;

    // The layer over this world; it lives as long as the world object.
    Layer& layer();

    // ---- Devices and hosts ------------------------------------------------------------------
    // Appends a device to a host's enumeration. Wakes the watches when the host is PulseAudio.
    void add_device(std::size_t host, FakeDevice device);
    // Takes a device out; its running streams get a "device not available" error and stop.
    // Wakes the watches when the host is PulseAudio. False when there was no such device.
    bool remove_device(std::size_t host, std::string_view raw_id);
    // Changes a device in place (a new name, ranges or faults) without waking anyone, as a
    // change of properties does. False when there is no such device.
    bool change_device(std::size_t host, std::string_view raw_id,
                       const std::function<void(FakeDevice&)>& change);
    // The default device of a direction (a raw id, or none). Wakes the watches for PulseAudio.
    void set_default(std::size_t host, Direction direction, std::optional<std::string> raw_id);
    // Opening the host fails with this text (or works again with nothing).
    void set_open_error(std::size_t host, std::optional<std::string> error);
    // Listing all devices fails; with a direction, only the list of that direction fails.
    void set_list_error(std::size_t host, std::optional<std::string> error);
    void set_list_error(std::size_t host, Direction direction, std::optional<std::string> error);
    // Subscribing to device changes fails with this text.
    void set_watch_error(std::optional<std::string> error);
    // Wakes the watches as a server notification would, without changing anything; ServerLost
    // as a subscription whose server went away does (set_open_error makes the host unreachable).
    void notify(WatchNote note = WatchNote::Changed);

    // ---- Signal paths -----------------------------------------------------------------------
    void connect(FakeRoute route);
    void clear_routes();
    // The device's clock runs fast by `ppm` parts per million (slow when negative), for its
    // streams started from now on.
    void set_clock_ppm(std::string_view device_id, double ppm);
    // The clock of the input's running streams moves from the rate it runs at to `ppm` over
    // `over` of world time, evenly (at once when `over` is 0), as a crystal warming up or a
    // converter locking anew; streams started later run at `ppm`.
    void bend_clock(std::string_view input_id, double ppm,
                    std::chrono::nanoseconds over = std::chrono::nanoseconds(0));
    // The next `frames` frames of the input's streams pass without reaching their callbacks.
    void drop_frames(std::string_view input_id, std::uint64_t frames);
    // The output's next `frames` frames play silence: what its streams' callbacks write for
    // them is lost, as a server that ran dry drops what comes late, and each stream gets an
    // underflow at once; with `reported_after`, only once the silence and that many frames
    // more have played, as a host that learns of the underflow late reports it.
    void underflow(std::string_view output_id, std::uint64_t frames,
                   std::optional<std::uint64_t> reported_after = std::nullopt);
    // From now on every route into the input reads `frames` output frames later (earlier when
    // negative), as a jump of the input's buffer.
    void jump(std::string_view input_id, std::int64_t frames);
    // Every route into the input but a cable reads `frames` output frames later (earlier when
    // negative), reached evenly over `over` of world time from now, as a microphone carried away
    // from the loudspeaker (a fraction of a frame read between samples). A move given while one
    // runs starts from where that one stands.
    void move_path(std::string_view input_id, double frames, std::chrono::nanoseconds over);
    // Sends an error to every started stream of the device in that direction; a kind that
    // marks the device lost also stops those streams.
    void fail(std::string_view device_id, Direction direction, StreamErrorKind kind,
              std::string text);

    // ---- Time -------------------------------------------------------------------------------
    // Frames per callback block, as a duration (at most 100 ms of frames are ever handed over).
    void set_block(std::chrono::nanoseconds block);
    // Runs the streams for `step` of world time; advances the attached clock afterwards.
    void advance(std::chrono::nanoseconds step);
    std::chrono::nanoseconds now() const;
    // Moves this clock along with the world (not owned; detach with nullptr).
    void attach_clock(ManualClock* clock);
    // Advances the world by the steady clock's time on a thread of its own, every `period`.
    void start_realtime(std::chrono::milliseconds period = std::chrono::milliseconds(5));
    void stop_realtime();

    // ---- Inspection -------------------------------------------------------------------------
    // Streams of the device and direction that were started and have not stopped or been
    // destroyed.
    std::size_t running_streams(std::string_view device_id, Direction direction) const;
    // The configuration the device's newest stream of that direction was built with.
    std::optional<StreamConfig> last_config(std::string_view device_id, Direction direction) const;
    // The last `frames` samples (at most about 10 s) that the newest running output stream of
    // the device played on a channel, as f32; fewer when it has not played that many.
    std::vector<float> played(std::string_view device_id, std::uint16_t channel,
                              std::size_t frames) const;

  private:
    std::shared_ptr<detail::World> world_;
    std::unique_ptr<Layer> layer_;
    std::unique_ptr<detail::Driver> driver_;
};

// The world behind KARVELT_AUDIO=fake: on the PulseAudio host an output "pulse:fake_out" and an
// input "pulse:fake_in" (both stereo f32 at 48000 Hz, and the defaults); output channel 1 goes to
// input channel 2 unchanged (a reference loop) and to input channel 1 after 120 frames at half
// the level (a microphone 2.5 ms away). It runs in real time from its first use.
FakeWorld& process_world();

}  // namespace kv::audio::fake
