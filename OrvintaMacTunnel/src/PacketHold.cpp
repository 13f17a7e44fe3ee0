/*
 * Queues batches of packets up to a limit and passes them in order to an offer callback, which may
 * take only part of what it is shown. Running totals of packets added and consumed decide when a
 * batch is finished and its callback is due. One drainer works at a time; when the offer is full
 * it arms a timer and leaves, and the timer starts draining again. Offers and batch callbacks run
 * without the lock held.
 */
#include "OrvintaMacTunnel/PacketHold.hpp"

#include <algorithm>
#include <utility>

namespace orvinta::tunnel {

namespace {

// Packets the drainer takes out of the waiting line at a time.
constexpr std::size_t kFrontBatch = 64;

}  // namespace

std::shared_ptr<PacketHold> PacketHold::create(boost::asio::any_io_executor executor, Offer offer, std::size_t limit,
                                               std::chrono::microseconds retry) {
    // The object must be owned by a shared_ptr, because armRetry relies on weak_from_this.
    return std::shared_ptr<PacketHold>(new PacketHold(std::move(executor), std::move(offer), limit, retry));
}

PacketHold::PacketHold(boost::asio::any_io_executor executor, Offer offer, std::size_t limit,
                       std::chrono::microseconds retry)
    : offer_(std::move(offer)), limit_(limit), retry_(retry), timer_(std::move(executor)) {}

PacketHold::~PacketHold() = default;

bool PacketHold::add(std::vector<Packet> batch, Done done) {
    bool offerNow = false;
    {
        std::lock_guard guard(lock_);
        if (ended_) return false;
        const std::uint64_t held = added_ - consumed_;
        // A batch is accepted whole or not at all, and a rejected one never has its callback
        // called. The size test comes first so the subtraction cannot wrap. With a limit of 100
        // and 90 held, 10 packets fit and 11 do not.
        if (batch.size() > limit_ || held > limit_ - batch.size()) return false;
        added_ += batch.size();
        for (Packet& packet : batch) waiting_.push_back(std::move(packet));
        // The running total marks where the batch ends: batches of 3 and 5 packets end at 3 and 8.
        batches_.push_back(Batch{added_, std::move(done)});
        // While a retry is armed the queue was full a moment ago: the batch
        // waits its turn behind the others.
        offerNow = !retryArmed_;
    }
    if (offerNow) drain();
    return true;
}

std::size_t PacketHold::waiting() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(added_ - consumed_);
}

void PacketHold::cancel() {
    std::vector<Done> dropped;
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
        timer_.cancel();
        waiting_.clear();
        // An active drainer may be reading front_ without the lock, so it is left for that drainer
        // to clear when it sees ended_.
        if (!draining_) {
            front_.clear();
            offered_ = 0;
        }
        consumed_ = added_;
        for (Batch& batch : batches_) dropped.push_back(std::move(batch.done));
        batches_.clear();
    }
    for (Done& done : dropped) {
        if (done) done(false);
    }
}

std::vector<PacketHold::Done> PacketHold::finishedBatches() {
    std::vector<Done> finished;
    // Needs the lock held by the caller. With ends at 3 and 8, a consumed_ of 5 finishes the first
    // batch only.
    while (!batches_.empty() && batches_.front().end <= consumed_) {
        finished.push_back(std::move(batches_.front().done));
        batches_.pop_front();
    }
    return finished;
}

void PacketHold::dropRefusedBatch(std::vector<Done>& dropped) {
    if (batches_.empty()) return;
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    // Skips what is left of the oldest batch, first in front_, then in waiting_. With its end at
    // 8, consumed_ at 4 and two packets left in front_, two are skipped there and two popped from
    // waiting_.
    std::uint64_t rest = batch.end - consumed_;
    const std::size_t inFront = std::min<std::size_t>(static_cast<std::size_t>(rest), front_.size() - offered_);
    offered_ += inFront;
    rest -= inFront;
    for (; rest > 0 && !waiting_.empty(); --rest) waiting_.pop_front();
    consumed_ = batch.end;
    dropped.push_back(std::move(batch.done));
}

void PacketHold::armRetry() {
    retryArmed_ = true;
    timer_.expires_after(retry_);
    // The weak pointer keeps a pending retry from prolonging the object's life.
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        const std::shared_ptr<PacketHold> self = weak.lock();
        if (!self) return;
        {
            std::lock_guard guard(self->lock_);
            self->retryArmed_ = false;
        }
        self->drain();
    });
}

void PacketHold::drain() {
    {
        std::lock_guard guard(lock_);
        // A second caller can leave at once: the active drainer gives up draining_ under the same
        // lock in which it finds nothing left or arms a retry, so added packets are not stranded.
        if (draining_ || ended_) return;
        draining_ = true;
    }
    for (;;) {
        std::vector<Done> finished;
        {
            std::lock_guard guard(lock_);
            if (ended_) {
                front_.clear();
                offered_ = 0;
                draining_ = false;
                return;
            }
            if (offered_ == front_.size()) {
                front_.clear();
                offered_ = 0;
                const std::size_t take = std::min(kFrontBatch, waiting_.size());
                for (std::size_t i = 0; i < take; ++i) {
                    front_.push_back(std::move(waiting_.front()));
                    waiting_.pop_front();
                }
            }
            if (front_.empty()) {
                draining_ = false;
                return;
            }
        }
        const Offered result =
            offer_(std::span<const Packet>(front_.data() + offered_, front_.size() - offered_));
        const std::size_t consumed = std::min(result.consumed, front_.size() - offered_);
        // An offer that takes nothing and is not full is waited on like a full one.
        const bool full = result.status == Status::full || (result.status == Status::room && consumed == 0);
        std::vector<Done> dropped;
        {
            std::lock_guard guard(lock_);
            offered_ += consumed;
            // If cancel ran during the offer, it has already settled the totals and taken the
            // callbacks.
            if (!ended_) {
                consumed_ += consumed;
                finished = finishedBatches();
                if (result.status == Status::failed) {
                    ended_ = true;
                    timer_.cancel();
                    waiting_.clear();
                    consumed_ = added_;
                    for (Batch& batch : batches_) dropped.push_back(std::move(batch.done));
                    batches_.clear();
                } else if (result.status == Status::refused) {
                    dropRefusedBatch(dropped);
                } else if (full) {
                    armRetry();
                }
            }
            if (ended_ || full) {
                if (ended_) {
                    front_.clear();
                    offered_ = 0;
                }
                draining_ = false;
            }
        }
        for (Done& done : finished) {
            if (done) done(true);
        }
        for (Done& done : dropped) {
            if (done) done(false);
        }
        if (full || result.status == Status::failed) return;
    }
}

}  // namespace orvinta::tunnel
