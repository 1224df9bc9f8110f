#include "ks/base/async.hpp"

#include "ks/base/log.hpp"

#include <algorithm>

namespace ks::async {

// ---------------------------------------------------------------------------------------------
// Runtime

Runtime::Runtime(unsigned threads)
    : context_(static_cast<int>(std::max(1u, threads))),
      guard_(asio::make_work_guard(context_)),
      count_(std::max(1u, threads)) {}

Runtime::~Runtime() {
    stop();
    join();
}

void Runtime::start() {
    std::lock_guard lock(mutex_);
    if (!workers_.empty())
        return;
    for (unsigned i = 0; i < count_; ++i)
        workers_.emplace_back([this] { context_.run(); });
}

void Runtime::stop() {
    guard_.reset();
    context_.stop();
}

void Runtime::join() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers)
        if (t.joinable())
            t.join();
}

bool Runtime::on_worker() const noexcept {
    return context_.get_executor().running_in_this_thread();
}

void detail::report_failure(const std::string& name, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& err) {
        KS_ERROR("ks_base::async", "a task failed", {"task", name}, {"err", err.what()});
    } catch (...) {
        KS_ERROR("ks_base::async", "a task failed", {"task", name}, {"err", "unknown exception"});
    }
}

void spawn(Executor ex, asio::awaitable<void> task, std::string name) {
    asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
        if (e)
            detail::report_failure(name, e);
    });
}

// ---------------------------------------------------------------------------------------------
// Wait list

namespace detail {

std::uint64_t WaitList::add(Resume r) {
    auto id = next_++;
    entries_.emplace_back(id, std::move(r));
    return id;
}

std::optional<Resume> WaitList::take(std::uint64_t id) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [id](auto& e) { return e.first == id; });
    if (it == entries_.end())
        return std::nullopt;
    Resume r = std::move(it->second);
    entries_.erase(it);
    return r;
}

std::optional<Resume> WaitList::take_front() {
    if (entries_.empty())
        return std::nullopt;
    Resume r = std::move(entries_.front().second);
    entries_.pop_front();
    return r;
}

std::vector<Resume> WaitList::take_all() {
    std::vector<Resume> all;
    all.reserve(entries_.size());
    for (auto& e : entries_)
        all.push_back(std::move(e.second));
    entries_.clear();
    return all;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// Mutex

struct Mutex::State {
    mutable std::mutex mutex;
    bool locked = false;
    detail::WaitList waiters; // in arrival order

    // Hands the lock to the oldest waiter, or frees it.
    void release() {
        std::optional<detail::Resume> next;
        {
            std::lock_guard lock(mutex);
            next = waiters.take_front();
            if (!next)
                locked = false;
        }
        if (next)
            (*next)({}); // the lock stays taken: it now belongs to that waiter
    }
};

Mutex::Mutex() : state_(std::make_shared<State>()) {}

Mutex::Guard& Mutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Mutex::Guard::unlock() noexcept {
    if (auto s = std::move(state_)) {
        state_.reset();
        s->release();
    }
}

asio::awaitable<Mutex::Guard> Mutex::lock() {
    auto state = state_;
    // Named first: the GCC 12 rule in async.hpp.
    auto wait = detail::wait_in_list(state, [&s = *state] {
        if (s.locked)
            return true;
        s.locked = true; // free: taken here, without waiting
        return false;
    });
    auto ec = co_await std::move(wait);
    if (ec)
        throw boost::system::system_error(ec);
    Guard guard(std::move(state));
    co_return std::move(guard);
}

std::optional<Mutex::Guard> Mutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked)
        return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

bool Mutex::locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

} // namespace ks::async
