#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace orvinta {

// A user operation that the app model's perform started. Belongs to the
// model's main executor: call every member there.
class UserOperation {
public:
    explicit UserOperation(const boost::asio::any_io_executor& executor);
    ~UserOperation();
    UserOperation(const UserOperation&) = delete;
    UserOperation& operator=(const UserOperation&) = delete;

    bool finished() const;
    // A terminal cancellation of the operation, at its next suspension point
    // (before its first step when it has not begun).
    void cancel();
    // Until the operation has ended and the model has taken its outcome.
    boost::asio::awaitable<void> wait();

private:
    friend class AppModel;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace orvinta
