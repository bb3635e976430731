#pragma once
// A shared pointer one thread replaces while others read it.
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vistrel {

// The interface of std::atomic<std::shared_ptr<T>> over a plain lock. This libstdc++'s atomic
// shared pointer orders its own lock bit in a way ThreadSanitizer cannot follow, so that every
// replacement beside a read is reported, and a suppression wide enough to hide them hides the
// real faults of the code around them too; a mutex's hand-over is seen. The lock is held for a
// copy of the pointer only: a replaced value is released after it, so that its destructor may
// take other locks (or read this one) freely.
template <class T>
class PointeurPartage {
public:
    using value_type = std::shared_ptr<T>;

    PointeurPartage() noexcept = default;
    PointeurPartage(std::shared_ptr<T> p) noexcept : p_(std::move(p)) {}  // implicit, as std::atomic's
    PointeurPartage(const PointeurPartage&) = delete;
    PointeurPartage& operator=(const PointeurPartage&) = delete;

    // The orders are taken for the interface's sake: every access is ordered by the lock.
    std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
        std::lock_guard<std::mutex> l(m_);
        return p_;
    }
    operator std::shared_ptr<T>() const { return load(); }  // implicit, as std::atomic's

    void store(std::shared_ptr<T> p, std::memory_order = std::memory_order_seq_cst) {
        exchange(std::move(p));  // the old value goes here, once the lock is released
    }
    void operator=(std::shared_ptr<T> p) { store(std::move(p)); }

    std::shared_ptr<T> exchange(std::shared_ptr<T> p, std::memory_order = std::memory_order_seq_cst) {
        {
            std::lock_guard<std::mutex> l(m_);
            p_.swap(p);
        }
        return p;
    }

    // Replaces the value with `voulu` if it is still `attendu` (the same pointer, sharing its
    // ownership); otherwise `attendu` becomes the value found. Either value let go is released
    // after the lock.
    bool compare_exchange_strong(std::shared_ptr<T>& attendu, std::shared_ptr<T> voulu,
                                 std::memory_order = std::memory_order_seq_cst) {
        std::shared_ptr<T> lache;
        std::lock_guard<std::mutex> l(m_);
        if (p_ == attendu && !p_.owner_before(attendu) && !attendu.owner_before(p_)) {
            lache = std::exchange(p_, std::move(voulu));
            return true;
        }
        lache = std::exchange(attendu, p_);
        return false;
    }
    bool compare_exchange_weak(std::shared_ptr<T>& attendu, std::shared_ptr<T> voulu,
                               std::memory_order o = std::memory_order_seq_cst) {
        return compare_exchange_strong(attendu, std::move(voulu), o);
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<T> p_;
};

}  // namespace vistrel
