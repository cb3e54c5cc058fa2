#pragma once
// A bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = Channel<Job>::open(8);
//
// Senders are copyable handles; when the last one goes, the receiver drains what is left and then sees
// Disconnected. The receiver is move-only; when it goes (or calls close()), every send fails with the
// value handed back, so nothing is silently lost on either side. Wake-ups are signalled once the mutex
// is let go, so that the woken thread does not block on it at once.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/util/deadline.hpp"
#include "core/util/notify.hpp"

namespace kestro {

enum class SendError : std::uint8_t {
    Full,    // only from try_send: no free slot now
    Closed,  // the receiver has gone or closed the channel
};

enum class RecvError : std::uint8_t {
    Empty,         // nothing arrived before the deadline
    Disconnected,  // every sender has gone and nothing is left
};

template <class T>
struct SendFailure {
    SendError reason;
    T value;  // the value that was not sent, back to its owner
};

template <class T>
class ChannelSender;
template <class T>
class ChannelReceiver;

template <class T>
class Channel {
public:
    // A capacity of 0 is raised to 1: a rendezvous channel is not offered.
    static std::pair<ChannelSender<T>, ChannelReceiver<T>> open(std::size_t capacity) {
        auto core = std::shared_ptr<Channel>(new Channel(std::max<std::size_t>(capacity, 1)));
        return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
    }

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

private:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    friend class ChannelSender<T>;
    friend class ChannelReceiver<T>;

    bool full() const { return items_.size() >= capacity_; }

    // Called with the lock held, after a receive took items out. A sender that stopped at a full channel
    // learns that it has room again instead of finding out on its next timed turn, but only once the
    // channel has drained to a quarter: it then refills it with one batch rather than one wake-up and
    // one send per freed slot, while the quarter left keeps the receiver busy. Waking at half
    // refilled it half a capacity at a time, each refill one store round trip.
    // Also counts what the receive took (see ChannelSender::received).
    void signal_room_if_drained(std::size_t before) {
        received_ += before - items_.size();
        const std::size_t low = low_mark();
        if (room_ && before > low && items_.size() <= low) room_->notify_one();
    }
    std::size_t low_mark() const { return capacity_ / 4; }

    std::mutex mutex_;
    std::condition_variable readable_;  // an item arrived or the last sender went
    std::condition_variable writable_;  // a slot freed or the receiver went
    std::deque<T> items_;
    const std::size_t capacity_;
    std::size_t senders_ = 1;
    bool receiver_open_ = true;
    std::uint64_t received_ = 0;  // items taken out by the receiver so far
    Notify* room_ = nullptr;  // signalled when a channel above a quarter full drains to a quarter
    bool nudged_ = false;     // a receive is to return at once (ChannelReceiver::nudger)
};

template <class T>
class ChannelSender {
public:
    ChannelSender() = default;  // an empty handle: every send fails with Closed
    ChannelSender(const ChannelSender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex_);
            ++core_->senders_;
        }
    }
    ChannelSender(ChannelSender&& other) noexcept : core_(std::move(other.core_)) {}
    ChannelSender& operator=(ChannelSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~ChannelSender() { release(); }

    // Drops this handle; the last one to go disconnects the receiver.
    void release() {
        if (!core_) return;
        auto core = std::move(core_);
        std::lock_guard lock(core->mutex_);
        if (--core->senders_ == 0) core->readable_.notify_all();
    }

    // Waits for a free slot. Fails, giving the value back, once the receiver has gone.
    std::expected<void, T> send(T value) {
        if (!core_) return std::unexpected(std::move(value));
        std::unique_lock lock(core_->mutex_);
        core_->writable_.wait(lock, [&] { return !core_->receiver_open_ || !core_->full(); });
        if (!core_->receiver_open_) return std::unexpected(std::move(value));
        core_->items_.push_back(std::move(value));
        lock.unlock();
        core_->readable_.notify_one();
        return {};
    }

    std::expected<void, SendFailure<T>> try_send(T value) {
        if (!core_) return std::unexpected(SendFailure<T>{SendError::Closed, std::move(value)});
        {
            std::lock_guard lock(core_->mutex_);
            if (!core_->receiver_open_) return std::unexpected(SendFailure<T>{SendError::Closed, std::move(value)});
            if (core_->full()) return std::unexpected(SendFailure<T>{SendError::Full, std::move(value)});
            core_->items_.push_back(std::move(value));
        }
        core_->readable_.notify_one();
        return {};
    }

    // Sends `values` in order while there are free slots, under one lock and with one wake-up of the
    // receiver for all of them. The values sent are taken out of `values`; what is left there was not
    // sent, and the answer says why (nothing when every value went).
    std::optional<SendError> try_send_all(std::vector<T>& values) {
        if (values.empty()) return std::nullopt;
        if (!core_) return SendError::Closed;
        std::size_t sent = 0;
        std::optional<SendError> why;
        {
            std::lock_guard lock(core_->mutex_);
            if (!core_->receiver_open_) {
                why = SendError::Closed;
            } else {
                while (sent < values.size() && !core_->full()) core_->items_.push_back(std::move(values[sent++]));
                if (sent < values.size()) why = SendError::Full;
            }
        }
        if (sent > 0) core_->readable_.notify_one();
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(sent));
        return why;
    }

    // How many values could be sent now without waiting (0 once closed).
    std::size_t free_slots() const {
        if (!core_) return 0;
        std::lock_guard lock(core_->mutex_);
        return core_->receiver_open_ ? core_->capacity_ - core_->items_.size() : 0;
    }

    std::size_t capacity() const { return core_ ? core_->capacity_ : 0; }

    // True while the channel holds more than a quarter of its capacity, and more than one item: the
    // receiver has work queued, and the room signal is still to come. A channel of 2 or 3 holding one
    // item is not above it, though its room signal waits for it to empty: the sender keeps one item
    // queued while it sends more. False once the receiver has gone.
    bool above_low_mark() const {
        if (!core_) return false;
        std::lock_guard lock(core_->mutex_);
        return core_->receiver_open_ && core_->items_.size() > std::max<std::size_t>(core_->low_mark(), 1);
    }

    // How many items the receiver has taken out so far: whether it is making progress.
    std::uint64_t received() const {
        if (!core_) return 0;
        std::lock_guard lock(core_->mutex_);
        return core_->received_;
    }

    // Signals `room` whenever a receive leaves a channel that was more than a quarter full at a quarter
    // or less (below capacity 4 that means once it is empty); nullptr stops it. The caller keeps `room`
    // alive until it has set nullptr again.
    void set_room_signal(Notify* room) {
        if (!core_) return;
        std::lock_guard lock(core_->mutex_);
        core_->room_ = room;
    }

    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex_);
        return !core_->receiver_open_;
    }

private:
    friend class Channel<T>;
    explicit ChannelSender(std::shared_ptr<Channel<T>> core) : core_(std::move(core)) {}

    std::shared_ptr<Channel<T>> core_;
};

template <class T>
class ChannelReceiver {
public:
    ChannelReceiver() = default;
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ChannelReceiver(ChannelReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~ChannelReceiver() { release(); }

    // Refuses further sends; what is already queued can still be received.
    void close() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex_);
        core_->receiver_open_ = false;
        core_->writable_.notify_all();
    }

    // The next value, waiting up to the deadline. Values queued before the last sender went are
    // still delivered before Disconnected.
    std::expected<T, RecvError> receive_until(Deadline deadline) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        std::unique_lock lock(core_->mutex_);
        wait_until_deadline(core_->readable_, lock, deadline,
                            [&] { return !core_->items_.empty() || core_->senders_ == 0 || core_->nudged_; });
        core_->nudged_ = false;
        if (core_->items_.empty())
            return std::unexpected(core_->senders_ == 0 ? RecvError::Disconnected : RecvError::Empty);
        const std::size_t before = core_->items_.size();
        T value = std::move(core_->items_.front());
        core_->items_.pop_front();
        core_->signal_room_if_drained(before);
        lock.unlock();
        core_->writable_.notify_one();
        return value;
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> receive_for(std::chrono::duration<Rep, Period> timeout) {
        return receive_until(deadline_after(timeout));
    }

    std::expected<T, RecvError> receive() { return receive_until(kNoDeadline); }
    std::expected<T, RecvError> try_receive() { return receive_until(Deadline::min()); }

    // Waits up to the deadline for the first value, then takes whatever else is queued, up to
    // max_items in all (at least one).
    std::expected<std::vector<T>, RecvError> receive_up_to(std::size_t max_items, Deadline deadline) {
        if (!core_) return std::unexpected(RecvError::Disconnected);
        max_items = std::max<std::size_t>(max_items, 1);
        std::unique_lock lock(core_->mutex_);
        wait_until_deadline(core_->readable_, lock, deadline,
                            [&] { return !core_->items_.empty() || core_->senders_ == 0; });
        if (core_->items_.empty())
            return std::unexpected(core_->senders_ == 0 ? RecvError::Disconnected : RecvError::Empty);
        const std::size_t before = core_->items_.size();
        std::vector<T> out;
        const std::size_t n = std::min(max_items, core_->items_.size());
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(core_->items_.front()));
            core_->items_.pop_front();
        }
        core_->signal_room_if_drained(before);
        lock.unlock();
        core_->writable_.notify_all();
        return out;
    }

    // A handle any thread may call to make the receive waiting now, or the next one, return at once (Empty
    // when nothing is queued): the receiver waits for something besides the channel. Holds the channel
    // weakly.
    std::function<void()> nudger() const {
        return [weak = std::weak_ptr<Channel<T>>(core_)] {
            auto core = weak.lock();
            if (!core) return;
            {
                std::lock_guard lock(core->mutex_);
                core->nudged_ = true;
            }
            core->readable_.notify_one();
        };
    }

    // True once every sender has gone (queued values may remain).
    bool senders_gone() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex_);
        return core_->senders_ == 0;
    }

private:
    friend class Channel<T>;
    explicit ChannelReceiver(std::shared_ptr<Channel<T>> core) : core_(std::move(core)) {}

    void release() {
        if (!core_) return;
        auto core = std::move(core_);
        std::deque<T> left;  // destroyed outside the lock: a value's destructor may do anything
        {
            std::lock_guard lock(core->mutex_);
            core->receiver_open_ = false;
            left.swap(core->items_);
            core->writable_.notify_all();
        }
    }

    std::shared_ptr<Channel<T>> core_;
};

}  // namespace kestro
