#pragma once

#include <QObject>
#include <QThread>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace orvinta::ui {

namespace detail {

// One piece of work travelling through the Qt event queue.
class PostedWork {
public:
    virtual ~PostedWork() = default;
    virtual void run() = 0;
};

template <class F>
class PostedWorkOf final : public PostedWork {
public:
    explicit PostedWorkOf(F&& f) : f_(std::move(f)) {}
    void run() override { f_(); }

private:
    F f_;
};

}  // namespace detail

// The receiver of the work posted to the GUI thread: lives on that thread and
// runs each piece when its event arrives, in the order posted.
class QtWorkQueue final : public QObject {
    Q_OBJECT
public:
    explicit QtWorkQueue(QObject* parent = nullptr);
    ~QtWorkQueue() override;

    void post(std::unique_ptr<detail::PostedWork> work);
    // Destroys the work not yet run; work posted from then on is destroyed
    // at once, unrun.
    void close();
    bool onOwnThread() const { return QThread::currentThread() == thread(); }

protected:
    bool event(QEvent* event) override;

private:
    bool closing_ = false;
};

// An Asio executor whose work runs on the Qt event loop of the work queue's
// thread (the GUI thread). Posted and deferred work is queued; dispatched work
// runs at once when the caller is already on that thread.
//
// Its execution context is the io_context given with the queue: I/O objects
// made with this executor (timers, sockets) keep their services there, so the
// reactor thread waits on them, and their completions come back through this
// executor onto the GUI thread.
class QtExecutor {
public:
    QtExecutor(QtWorkQueue& queue, boost::asio::execution_context& ioContext) noexcept
        : queue_(&queue), context_(&ioContext) {}

    template <class F>
    void execute(F&& f) const {
        using Work = std::decay_t<F>;
        if (!never_ && queue_->onOwnThread()) {
            Work work(std::forward<F>(f));
            work();
            return;
        }
        queue_->post(std::make_unique<detail::PostedWorkOf<Work>>(Work(std::forward<F>(f))));
    }

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.possibly;
    }
    QtExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        QtExecutor copy = *this;
        copy.never_ = true;
        return copy;
    }
    QtExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        QtExecutor copy = *this;
        copy.never_ = false;
        return copy;
    }

    // Whether the caller is on the executor's thread.
    bool runningInThisThread() const { return queue_->onOwnThread(); }
    QtWorkQueue& queue() const { return *queue_; }

    friend bool operator==(const QtExecutor& a, const QtExecutor& b) noexcept {
        return a.queue_ == b.queue_ && a.context_ == b.context_ && a.never_ == b.never_;
    }
    friend bool operator!=(const QtExecutor& a, const QtExecutor& b) noexcept { return !(a == b); }

private:
    QtWorkQueue* queue_;
    boost::asio::execution_context* context_;
    bool never_ = false;
};

static_assert(boost::asio::execution::is_executor_v<QtExecutor>);

}  // namespace orvinta::ui
