/*
 * Stands in for the audio layer with objects that do no work of their own: the test writes records
 * into them and the owner reads those through the ordinary runtime interfaces. Each start creates
 * a fake, remembers it as the newest in `Shared` for the test to fetch, and gives the owner a thin
 * handle that forwards to it. Messages travel the other way and are kept as text. Device lists,
 * the change counter and the scripted failures sit in `Shared` under one mutex, while each fake
 * run or meter has a mutex of its own.
 */
#include "engine/testing/fake_audio.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv::engine::test {

proto::DeviceList devices_of(std::string host, std::vector<std::string> ids) {
    std::vector<proto::AudioDevice> devices;
    for (auto& id : ids) {
        proto::AudioDevice d;
        // The name is copied before the id is moved out on the next line; the other order would
        // leave the name without the id's text.
        d.name = id;
        d.id = std::move(id);
        d.channels = 2;
        d.by_rate = {{48000, 2}};
        devices.push_back(std::move(d));
    }
    return {{std::move(host), std::move(devices)}};
}

// ---- FakeAnalyzer ----------------------------------------------------------------------------

FakeAnalyzer::FakeAnalyzer(settings::EngineSettings settings, bool delay_typed)
    : settings_(std::move(settings)), delay_typed_(delay_typed) {
    // The record the owner sees until the test publishes a frame: running, but still opening its
    // input.
    record_.gate = settings_.coherence_threshold;
    record_.status = "Opening input";
    record_.running = true;
}

// Replaces status and running flag along with the measurements, so a frame has to carry the values
// the owner should see. It is not held back after `stop`.
void FakeAnalyzer::publish(project::Snapshot frame) {
    std::lock_guard lock(mu_);
    record_ = std::move(frame);
}

// `change` runs with the mutex held, so it must not call any locking method of this analyzer, such
// as `latest`, or it would deadlock.
void FakeAnalyzer::update(const std::function<void(project::Snapshot&)>& change) {
    std::lock_guard lock(mu_);
    change(record_);
}

// Only the record changes: `stopped_` stays false, so later messages are still noted. A following
// `stop` sets the status to "Stopped" and clears the warning but leaves `lost` set.
void FakeAnalyzer::lose(std::string status) {
    std::lock_guard lock(mu_);
    record_.status = std::move(status);
    record_.warning = true;
    record_.running = false;
    record_.lost = true;
}

// The trace stays in place and is copied into every later answer until another one replaces it.
void FakeAnalyzer::answer_captures(project::Trace trace) {
    std::lock_guard lock(mu_);
    capture_ = std::move(trace);
}

std::vector<std::string> FakeAnalyzer::messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

bool FakeAnalyzer::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

// Turns each message into one line of text, in order of arrival, under the same lock that
// `messages` takes. A kind without a branch below would leave no line.
void FakeAnalyzer::send(AnalyzerMsg message) {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the thread has ended: dropped
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, analyzer_msg::Find>) {
                messages_.push_back("find");
            } else if constexpr (std::is_same_v<T, analyzer_msg::CancelFind>) {
                messages_.push_back("cancel find");
            } else if constexpr (std::is_same_v<T, analyzer_msg::SetDelay>) {
                // A delay of 120 samples becomes "set delay 120", or "set delay 120 typed" when
                // the user set it.
                messages_.push_back(
                    fmt::format("set delay {}{}", m.samples, m.typed ? " typed" : ""));
            } else if constexpr (std::is_same_v<T, analyzer_msg::Clear>) {
                messages_.push_back("clear");
            } else if constexpr (std::is_same_v<T, analyzer_msg::Capture>) {
                messages_.push_back("capture");
                // The trace is sent from inside this call, so the answer is already there when
                // `send` returns to the owner.
                if (capture_) m.reply.send(*capture_);
            } else if constexpr (std::is_same_v<T, analyzer_msg::Generator>) {
                messages_.push_back(fmt::format("generator {} {} {} {}", m.sine_hz, m.sweep_secs,
                                                m.gen_db, static_cast<int>(m.signal)));
            } else if constexpr (std::is_same_v<T, analyzer_msg::Accumulate>) {
                messages_.push_back(fmt::format("accumulate {}", m.on ? 1 : 0));
            } else if constexpr (std::is_same_v<T, analyzer_msg::Cycles>) {
                messages_.push_back(fmt::format("cycles {}", m.cycles));
            }
        },
        message);
}

project::Snapshot FakeAnalyzer::latest() const {
    std::lock_guard lock(mu_);
    return record_;
}

// Both the handle's `stop` and its destructor end up here, so only the first call counts; a frame
// published after it is not overwritten by the second. The noted messages stay readable.
void FakeAnalyzer::stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    record_.running = false;
    record_.warning = false;
    record_.status = "Stopped";
}

// ---- FakeMeter -------------------------------------------------------------------------------

FakeMeter::FakeMeter(settings::EngineSettings settings) : settings_(std::move(settings)) {
    record_.status = "Opening input";
    record_.running = true;
}

void FakeMeter::publish(proto::MeterSnapshot frame) {
    std::lock_guard lock(mu_);
    record_ = std::move(frame);
}

// As with the analyzer, a lost meter is not a stopped one: `stopped` stays false until the owner
// stops it or drops its handle.
void FakeMeter::lose(std::string status) {
    std::lock_guard lock(mu_);
    record_.status = std::move(status);
    record_.warning = true;
    record_.running = false;
    record_.lost = true;
}

std::vector<std::string> FakeMeter::messages() const {
    std::lock_guard lock(mu_);
    return messages_;
}

bool FakeMeter::stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
}

// Messages after `stop` are dropped without a trace; the others are noted in order, enumerations
// by their number.
void FakeMeter::send(MeterMsg message) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, meter_msg::Reset>) {
                messages_.push_back("reset");
            } else if constexpr (std::is_same_v<T, meter_msg::Response>) {
                messages_.push_back(fmt::format("response {}", static_cast<int>(m.response)));
            } else if constexpr (std::is_same_v<T, meter_msg::LeqTimes>) {
                messages_.push_back(fmt::format("leq {} {}", m.short_secs, m.long_secs));
            } else if constexpr (std::is_same_v<T, meter_msg::PeakDecay>) {
                messages_.push_back(fmt::format("peak decay {}", m.db_per_sec));
            }
        },
        message);
}

// Appends, so several calls before the owner's next take add up: three seconds and then two are
// handed over as five.
void FakeMeter::log_seconds(std::vector<proto::SplEntry> seconds) {
    std::lock_guard lock(mu_);
    seconds_.insert(seconds_.end(), seconds.begin(), seconds.end());
}

// Empties the list while handing it over, so no second is delivered twice. It does not look at
// `stopped_`, so seconds logged before a stop can still be collected after it.
std::vector<proto::SplEntry> FakeMeter::take_seconds() {
    std::lock_guard lock(mu_);
    return std::exchange(seconds_, {});
}

proto::MeterSnapshot FakeMeter::latest() const {
    std::lock_guard lock(mu_);
    return record_;
}

void FakeMeter::stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    record_.running = false;
    record_.warning = false;
    record_.status = "Stopped";
}

// ---- FakeAudio -------------------------------------------------------------------------------

struct FakeAudio::Shared {
    // Guards every field below, but not the insides of the analyzer and the meter, which lock for
    // themselves.
    std::mutex mu;
    std::condition_variable cv;
    proto::DeviceList inputs;
    proto::DeviceList outputs;
    // Counts calls of `set_devices`. Watchers compare it with the count they last saw, so a change
    // made while nobody waits is not missed.
    std::uint64_t changes = 0;
    // Set once and never cleared: a watcher started afterwards reports its end at its first wait.
    bool closed = false;
    std::optional<std::string> watcher_failure;
    std::shared_ptr<FakeAnalyzer> analyzer;
    std::shared_ptr<FakeMeter> meter;
    int analyzer_starts = 0;
    int meter_starts = 0;
    bool throw_on_start = false;
};

namespace {

// The owner's handle to a fake analyzer. Destroying it stops the run, while shared ownership keeps
// the fake alive for a test that still holds it and wants to read its messages.
class Run final : public AnalyzerRun {
  public:
    explicit Run(std::shared_ptr<FakeAnalyzer> a) : a_(std::move(a)) {}
    ~Run() override { a_->stop(); }
    void send(AnalyzerMsg message) override { a_->send(std::move(message)); }
    project::Snapshot latest() override { return a_->latest(); }
    void stop() override { a_->stop(); }

  private:
    std::shared_ptr<FakeAnalyzer> a_;
};

// The same arrangement for a meter: the owner holds this handle, the test may hold the fake, and
// dropping the handle stops the meter.
class Meter final : public MeterRun {
  public:
    explicit Meter(std::shared_ptr<FakeMeter> m) : m_(std::move(m)) {}
    ~Meter() override { m_->stop(); }
    void send(MeterMsg message) override { m_->send(std::move(message)); }
    proto::MeterSnapshot latest() override { return m_->latest(); }
    std::vector<proto::SplEntry> take_seconds() override { return m_->take_seconds(); }
    void stop() override { m_->stop(); }

  private:
    std::shared_ptr<FakeMeter> m_;
};

// Blocks in `wait_change` until the device lists change or watching ends. It holds `Shared`
// itself, so the state it waits on remains valid even if the `FakeAudio` is destroyed first.
class Watcher final : public DeviceWatcher {
  public:
    explicit Watcher(std::shared_ptr<FakeAudio::Shared> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->mu);
        // Starts from the current count, so lists set before the watcher existed are not reported
        // as a change.
        seen_ = s_->changes;
    }
    ~Watcher() override {
        std::lock_guard lock(s_->mu);
        stopped_ = true;
        s_->cv.notify_all();
    }
    bool wait_change() override {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return stopped_ || s_->closed || s_->changes != seen_; });
        // The end wins over a change that is also pending.
        if (stopped_ || s_->closed) return false;
        // Jumps to the newest count, so changes are merged: if it goes from 3 to 5 between two
        // waits, the next wait returns true once and the one after blocks.
        seen_ = s_->changes;
        return true;
    }

  private:
    std::shared_ptr<FakeAudio::Shared> s_;
    std::uint64_t seen_ = 0;
    bool stopped_ = false;
};

}  // namespace

FakeAudio::FakeAudio() : shared_(std::make_shared<Shared>()) {}

// Wakes watchers that still wait, which would otherwise sleep on with nobody left to signal them.
FakeAudio::~FakeAudio() {
    end_watchers();
}

void FakeAudio::end_watchers() {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    shared_->cv.notify_all();
}

void FakeAudio::set_devices(proto::DeviceList inputs, proto::DeviceList outputs) {
    std::lock_guard lock(shared_->mu);
    shared_->inputs = std::move(inputs);
    shared_->outputs = std::move(outputs);
    // Counted even when the new lists equal the old ones, so setting the same lists again also
    // wakes a watcher.
    ++shared_->changes;
    shared_->cv.notify_all();
}

void FakeAudio::fail_watcher(std::string text) {
    std::lock_guard lock(shared_->mu);
    shared_->watcher_failure = std::move(text);
}

void FakeAudio::throw_on_next_start() {
    std::lock_guard lock(shared_->mu);
    shared_->throw_on_start = true;
}

// Hands out shared ownership, so a test can keep an earlier run and examine it after a newer one
// has taken its place here.
std::shared_ptr<FakeAnalyzer> FakeAudio::analyzer() const {
    std::lock_guard lock(shared_->mu);
    return shared_->analyzer;
}

std::shared_ptr<FakeMeter> FakeAudio::meter() const {
    std::lock_guard lock(shared_->mu);
    return shared_->meter;
}

int FakeAudio::analyzer_starts() const {
    std::lock_guard lock(shared_->mu);
    return shared_->analyzer_starts;
}

int FakeAudio::meter_starts() const {
    std::lock_guard lock(shared_->mu);
    return shared_->meter_starts;
}

proto::DeviceList FakeAudio::describe_devices(Direction direction) {
    std::lock_guard lock(shared_->mu);
    return direction == Direction::Input ? shared_->inputs : shared_->outputs;
}

Result<std::unique_ptr<DeviceWatcher>> FakeAudio::start_watcher() {
    {
        std::lock_guard lock(shared_->mu);
        // Taking the text out clears it, so just one start fails and the next succeeds.
        if (auto failure = std::exchange(shared_->watcher_failure, std::nullopt)) {
            return Err(std::move(*failure));
        }
    }
    // The lock above must be released by now: the watcher's constructor takes the same mutex,
    // which is not recursive.
    return std::unique_ptr<DeviceWatcher>(std::make_unique<Watcher>(shared_));
}

std::unique_ptr<AnalyzerRun> FakeAudio::start_analyzer(const settings::EngineSettings& s,
                                                       bool delay_typed) {
    auto a = std::make_shared<FakeAnalyzer>(s, delay_typed);
    {
        std::lock_guard lock(shared_->mu);
        // The flag is cleared as it is read, so only one start throws. It throws before the fields
        // below are touched, leaving the previous analyzer and the count as they were.
        if (std::exchange(shared_->throw_on_start, false)) {
            throw std::logic_error("scripted failure in the analyzer's start");
        }
        // Replaces only the test's view of the newest run; an earlier run is stopped by its own
        // handle, not here.
        shared_->analyzer = a;
        ++shared_->analyzer_starts;
    }
    return std::make_unique<Run>(std::move(a));
}

// Works like `start_analyzer` but has no scripted failure: `throw_on_next_start` leaves meters
// unaffected.
std::unique_ptr<MeterRun> FakeAudio::start_meter(const settings::EngineSettings& s) {
    auto m = std::make_shared<FakeMeter>(s);
    {
        std::lock_guard lock(shared_->mu);
        shared_->meter = m;
        ++shared_->meter_starts;
    }
    return std::make_unique<Meter>(std::move(m));
}

}  // namespace kv::engine::test
