#include "QtExecutor.hpp"

#include <QCoreApplication>
#include <QEvent>

namespace orvinta::ui {
namespace {

const QEvent::Type workEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class WorkEvent final : public QEvent {
public:
    explicit WorkEvent(std::unique_ptr<detail::PostedWork> work) : QEvent(workEventType), work_(std::move(work)) {}
    void run() {
        if (work_) work_->run();
    }

private:
    std::unique_ptr<detail::PostedWork> work_;
};

}  // namespace

QtWorkQueue::QtWorkQueue(QObject* parent) : QObject(parent) {}

QtWorkQueue::~QtWorkQueue() { close(); }

void QtWorkQueue::close() {
    // Work that never ran goes now; whatever its destruction posts goes with it.
    closing_ = true;
    QCoreApplication::removePostedEvents(this, workEventType);
}

void QtWorkQueue::post(std::unique_ptr<detail::PostedWork> work) {
    if (closing_) return;
    // Events of one priority keep their order; postEvent takes ownership.
    QCoreApplication::postEvent(this, new WorkEvent(std::move(work)));
}

bool QtWorkQueue::event(QEvent* event) {
    if (event->type() != workEventType) return QObject::event(event);
    static_cast<WorkEvent*>(event)->run();
    return true;
}

}  // namespace orvinta::ui
