#include "audio/hosts/pulse/pulse.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/hosts/pulse/detail/connection.hpp"
#include "audio/hosts/pulse/detail/stream.hpp"
#include "log/log.hpp"

namespace kv::audio::pulse {

namespace {

using detail::Connection;

constexpr auto kServerWait = std::chrono::seconds(5);
constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLongestRetry = std::chrono::milliseconds(5000);
constexpr std::string_view kWatchTarget = "audio_watcher";

// The formats the server converts for its clients, best first.
constexpr std::array<SampleFormat, 5> kServerFormats{
    SampleFormat::F32, SampleFormat::I32, SampleFormat::I24, SampleFormat::I16, SampleFormat::U8};

struct DeviceInfo {
    std::string name;  // sink or source name
    std::string description;
    std::optional<std::string> product;
    Direction direction = Direction::Output;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

std::optional<std::string> product_name(const pa_proplist* props) {
    if (!props) return std::nullopt;
    const char* product = pa_proplist_gets(props, PA_PROP_DEVICE_PRODUCT_NAME);
    if (!product || !*product) return std::nullopt;
    return std::string(product);
}

class PulseDevice final : public Device {
  public:
    explicit PulseDevice(DeviceInfo info) : info_(std::move(info)) {}

    Result<std::string> raw_id() const override { return info_.name; }

    Result<DeviceDescription> description() const override {
        return DeviceDescription{info_.description.empty() ? info_.name : info_.description,
                                 info_.product};
    }

    bool serves(Direction direction) const override { return direction == info_.direction; }

    std::optional<std::uint16_t> default_channels(Direction direction) const override {
        if (!serves(direction)) return std::nullopt;
        return info_.spec.channels;
    }

    Result<std::vector<ConfigRange>> config_ranges(Direction direction) const override {
        std::vector<ConfigRange> ranges;
        if (!serves(direction)) return ranges;
        for (const SampleFormat format : kServerFormats) {
            ConfigRange r;
            r.channels = info_.spec.channels;
            r.min_rate = info_.spec.rate;
            r.max_rate = info_.spec.rate;
            r.format = format;
            ranges.push_back(r);
        }
        return ranges;
    }

    Result<std::unique_ptr<Stream>> build_input(const StreamConfig& config, InputData data,
                                                ErrorCallback error) override {
        if (!serves(Direction::Input)) return Err("not an input device: " + info_.name);
        return detail::build_stream(info_.name, Direction::Input, config, info_.map,
                                    std::move(data), nullptr, std::move(error));
    }

    Result<std::unique_ptr<Stream>> build_output(const StreamConfig& config, OutputData data,
                                                 ErrorCallback error) override {
        if (!serves(Direction::Output)) return Err("not an output device: " + info_.name);
        return detail::build_stream(info_.name, Direction::Output, config, info_.map, nullptr,
                                    std::move(data), std::move(error));
    }

  private:
    DeviceInfo info_;
};

using DeviceList = Result<std::vector<DeviceRef>>;

class PulseHost final : public Host {
  public:
    PulseHost(DeviceList sinks, DeviceList sources, std::string default_sink,
              std::string default_source)
        : sinks_(std::move(sinks)),
          sources_(std::move(sources)),
          default_sink_(std::move(default_sink)),
          default_source_(std::move(default_source)) {}

    Result<std::vector<DeviceRef>> devices() override {
        if (!sinks_) return Err(sinks_.error());
        if (!sources_) return Err(sources_.error());
        std::vector<DeviceRef> all = *sinks_;
        all.insert(all.end(), sources_->begin(), sources_->end());
        return all;
    }

    Result<std::vector<DeviceRef>> devices(Direction direction) override {
        return direction == Direction::Output ? sinks_ : sources_;
    }

    Result<DeviceRef> default_device(Direction direction) override {
        const DeviceList& list = direction == Direction::Output ? sinks_ : sources_;
        const std::string& wanted =
            direction == Direction::Output ? default_sink_ : default_source_;
        if (!list) return Err(list.error());
        for (const DeviceRef& d : *list) {
            if (auto id = d->raw_id(); id && *id == wanted) return d;
        }
        return DeviceRef{};
    }

  private:
    DeviceList sinks_;
    DeviceList sources_;
    std::string default_sink_;
    std::string default_source_;
};

// What the listing callbacks fill in, on the loop's thread.
struct Listing {
    Connection* conn = nullptr;
    bool* done = nullptr;
    std::vector<DeviceRef> devices;
};

template <class Info>
DeviceInfo info_of(const Info* i, Direction direction) {
    DeviceInfo d;
    d.name = i->name ? i->name : "";
    d.description = i->description ? i->description : "";
    d.product = product_name(i->proplist);
    d.direction = direction;
    d.spec = i->sample_spec;
    d.map = i->channel_map;
    return d;
}

void sink_listed(pa_context*, const pa_sink_info* i, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (eol == 0 && i) {
        l->devices.push_back(std::make_shared<PulseDevice>(info_of(i, Direction::Output)));
        return;
    }
    if (eol > 0) *l->done = true;
    l->conn->signal();
}

void source_listed(pa_context*, const pa_source_info* i, int eol, void* data) {
    auto* l = static_cast<Listing*>(data);
    if (eol == 0 && i) {
        l->devices.push_back(std::make_shared<PulseDevice>(info_of(i, Direction::Input)));
        return;
    }
    if (eol > 0) *l->done = true;
    l->conn->signal();
}

struct ServerListing {
    Connection* conn = nullptr;
    bool* done = nullptr;
    std::string default_sink;
    std::string default_source;
};

void server_listed(pa_context*, const pa_server_info* i, void* data) {
    auto* l = static_cast<ServerListing*>(data);
    if (i) {
        l->default_sink = i->default_sink_name ? i->default_sink_name : "";
        l->default_source = i->default_source_name ? i->default_source_name : "";
        *l->done = true;
    }
    l->conn->signal();
}

// Moves the device named `name` to the front, the others keeping their order.
void lead_with(DeviceList& list, const std::string& name) {
    if (!list) return;
    const auto it = std::find_if(list->begin(), list->end(), [&](const DeviceRef& d) {
        auto id = d->raw_id();
        return id && *id == name;
    });
    if (it != list->end()) std::rotate(list->begin(), it, it + 1);
}

struct Completion {
    Connection* conn = nullptr;
    bool* done = nullptr;
};

void completed(pa_context*, int success, void* data) {
    auto* c = static_cast<Completion*>(data);
    if (success) *c->done = true;
    c->conn->signal();
}

// The subscription and its keeper: a thread that, once the server has gone, drops the dead
// connection, says so, and connects and subscribes again after 0.1 s, 0.2 s, … up to 5 s
// between tries, until the server answers or the watch is destroyed.
class PulseWatch final : public DeviceWatch {
  public:
    explicit PulseWatch(WatchWake wake) : wake_(std::move(wake)) {}

    ~PulseWatch() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (keeper_.joinable()) keeper_.join();
        drop_connection();
    }

    // The first subscription, then the keeper. Fails with libpulse's text.
    Status<> start(Connection::Deadline deadline) {
        if (auto first = subscribe(deadline); !first) return first;
        try {
            keeper_ = std::thread([this] { keep(); });
        } catch (const std::system_error& e) {
            return Err(std::string("cannot start the sound server watch's thread: ") + e.what());
        }
        return Unit{};
    }

  private:
    // Connects and subscribes; on the caller's thread first, then on the keeper's.
    Status<> subscribe(Connection::Deadline deadline) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mu_);
            generation = live_ = ++generations_;
        }
        auto opened = Connection::open("Karvelt device watcher", deadline);
        bool ok = false;
        std::string error;
        if (opened) {
            Connection* conn = opened->get();
            Connection::Lock lock(*conn);
            pa_context_set_subscribe_callback(conn->context(), &PulseWatch::event, this);
            conn->on_lost([this, conn, generation] { lost(generation, conn->error_text()); });
            Completion c{conn};
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                                                  PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            ok = conn->run(
                [&](bool* done) {
                    c.done = done;
                    return pa_context_subscribe(conn->context(), mask, &completed, &c);
                },
                deadline);
            if (!ok) error = conn->error_text();
        } else {
            error = std::move(opened.error());
        }
        if (!ok) {
            // Gone before anything of it is forgotten: no callback of it runs any more.
            if (opened) opened->reset();
            std::lock_guard lock(mu_);
            live_ = 0;
            lost_.reset();
            return Err(std::move(error));
        }
        conn_ = std::move(*opened);
        return Unit{};
    }

    // On the connection's loop thread: the context failed or ended.
    void lost(std::uint64_t generation, std::string why) {
        {
            std::lock_guard lock(mu_);
            if (generation != live_) return;
            lost_ = std::move(why);
        }
        cv_.notify_all();
    }

    // Destroys the connection; never with mu_ held (its callbacks take it).
    void drop_connection() {
        if (!conn_) return;
        {
            Connection::Lock lock(*conn_);
            pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
        }
        conn_.reset();
    }

    void keep() {
        pthread_setname_np(pthread_self(), "pulse-watch");
        spdlog::logger& log = log::log_target(kWatchTarget);
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || lost_; });
            if (stopping_) return;
            const std::string why = log::escape_control(*lost_);
            lost_.reset();
            live_ = 0;
            lock.unlock();
            log.warn("sound server connection lost: {}", why);
            drop_connection();
            wake_(WatchNote::ServerLost);
            auto delay = kFirstRetry;
            for (unsigned tries = 1;; ++tries) {
                lock.lock();
                if (cv_.wait_for(lock, delay, [&] { return stopping_; })) return;
                lock.unlock();
                if (subscribe(std::chrono::steady_clock::now() + kServerWait)) {
                    log.info(log::with_fields("sound server connection back",
                                              {{"tries", std::to_string(tries)}}));
                    wake_(WatchNote::Changed);
                    break;
                }
                delay = std::min<std::chrono::milliseconds>(delay * 2, kLongestRetry);
            }
            lock.lock();
        }
    }

    static void event(pa_context*, pa_subscription_event_type_t t, std::uint32_t, void* self) {
        const unsigned facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const bool device =
            facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
        // A device's CHANGE is its volume or properties: no refresh for those.
        const bool wakes =
            (device &&
             (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_REMOVE)) ||
            (facility == PA_SUBSCRIPTION_EVENT_SERVER && type == PA_SUBSCRIPTION_EVENT_CHANGE);
        if (wakes) static_cast<PulseWatch*>(self)->wake_(WatchNote::Changed);
    }

    WatchWake wake_;
    std::unique_ptr<Connection> conn_;  // the caller's thread, then the keeper's; then ~PulseWatch
    std::thread keeper_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::uint64_t generations_ = 0;
    std::uint64_t live_ = 0;           // the connection whose loss counts; 0 while none
    std::optional<std::string> lost_;  // libpulse's words for the loss, until the keeper acts
};

}  // namespace

bool server_answers() {
    return Connection::open("Karvelt", std::chrono::steady_clock::now() + kAnswerWait).ok();
}

StreamErrorKind classify(int pa_error) {
    switch (pa_error) {
        case PA_ERR_NOENTITY:
        case PA_ERR_KILLED:
            return StreamErrorKind::DeviceNotAvailable;
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
            return StreamErrorKind::HostNotAvailable;
        case PA_ERR_BUSY:
            return StreamErrorKind::DeviceBusy;
        case PA_ERR_ACCESS:
        case PA_ERR_AUTHKEY:
            return StreamErrorKind::PermissionDenied;
        case PA_ERR_INVALID:
            return StreamErrorKind::InvalidInput;
        case PA_ERR_TOOLARGE:
            return StreamErrorKind::ResourceLimit;
        case PA_ERR_NOTSUPPORTED:
            return StreamErrorKind::UnsupportedConfig;
        case PA_ERR_NOTIMPLEMENTED:
            return StreamErrorKind::UnsupportedOperation;
        default:
            return StreamErrorKind::BackendUnclassified;
    }
}

Result<std::unique_ptr<Host>> open_host() {
    const auto deadline = std::chrono::steady_clock::now() + kServerWait;
    auto opened = Connection::open("Karvelt", deadline);
    if (!opened) return Err(std::move(opened.error()));
    Connection& conn = **opened;
    Connection::Lock lock(conn);

    ServerListing server;
    server.conn = &conn;
    if (!conn.run(
            [&](bool* done) {
                server.done = done;
                return pa_context_get_server_info(conn.context(), &server_listed, &server);
            },
            deadline)) {
        return Err(conn.error_text());
    }

    const auto list =
        [&](auto start, pa_operation* (*issue)(pa_context*, decltype(start), void*)) -> DeviceList {
        Listing l;
        l.conn = &conn;
        const bool ok = conn.run(
            [&](bool* done) {
                l.done = done;
                return issue(conn.context(), start, &l);
            },
            deadline);
        if (!ok) return Err(conn.error_text());
        return std::move(l.devices);
    };
    DeviceList sinks = list(&sink_listed, &pa_context_get_sink_info_list);
    DeviceList sources = list(&source_listed, &pa_context_get_source_info_list);
    lead_with(sinks, server.default_sink);
    lead_with(sources, server.default_source);
    return std::unique_ptr<Host>(new PulseHost(std::move(sinks), std::move(sources),
                                               std::move(server.default_sink),
                                               std::move(server.default_source)));
}

Result<std::unique_ptr<DeviceWatch>> watch_devices(WatchWake wake) {
    auto watch = std::make_unique<PulseWatch>(std::move(wake));
    if (auto started = watch->start(std::chrono::steady_clock::now() + kServerWait); !started) {
        return Err(std::move(started.error()));
    }
    return std::unique_ptr<DeviceWatch>(std::move(watch));
}

}  // namespace kv::audio::pulse
