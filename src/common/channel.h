// A channel that carries at most one message between two threads: the sender hands over one value,
// the receiver waits for it with a limit and learns when the sender went away without sending.
// Thread-safety: a Sender and its Receiver may live on different threads; each end itself belongs
// to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velkor {

// A channel that carries at most one message. The receiver learns when the sender went away
// without sending, so a wait never outlives the party that could answer it.
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Sender() { close(); }
  // False when the receiver is gone; the message is then lost.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone || s_->value) return false;
    s_->value = std::move(value);
    s_->cv.notify_all();
    return true;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }
  // The message, or nothing when the limit passed or the sender went away without one.
  std::optional<T> recv_for(std::chrono::milliseconds limit) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->cv.wait_for(lock, limit, [&] { return s_->value.has_value() || s_->sender_gone; });
    if (!s_->value) return std::nullopt;
    auto out = std::move(s_->value);
    s_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace velkor
