/*
 * Keeps the client's view of the streams of one connection: their buffers, flow-control windows
 * and stream counts. Received frames enter through the on... methods, which check limits, store
 * data and open the peer's streams; reads, writes and cancels work on a StreamState;
 * writeControlFrames and writeStreamFrames turn what is pending into frames within a byte budget.
 * Every frame written leaves a record, by which the acked and lost methods free data or queue it
 * again. A stream leaves streams_ once both directions are done and no reset or stop waits to be
 * sent.
 */
#include "StreamManager.hpp"

#include <algorithm>
#include <cstring>

#include "rushline/quic/ErrorCodes.hpp"
#include "rushline/quic/Errors.hpp"
#include "rushline/quic/VarInt.hpp"

namespace orvinta::rushline::quic::detail {

namespace te = transport_error;

bool ReceiveWindow::onConsumed(std::uint64_t consumed, TimePoint now, Duration rtt) {
    // Moves the limit once half of the window is used up: with window and limit at 1000, a
    // consumed count of 499 does nothing and 500 moves the limit to 1500, or to 2500 if the window
    // doubles as well. consumed must not exceed limit, or the unsigned difference wraps.
    if (limit - consumed > window / 2) return false;
    // Updates faster than a few round trips: the reader keeps up, grow.
    if (lastUpdate != TimePoint{} && rtt > Duration::zero() && now - lastUpdate < 4 * rtt)
        window = std::min(window * 2, maxWindow);
    lastUpdate = now;
    const std::uint64_t next = consumed + window;
    // With a window of zero next equals limit, and an update that raises nothing is not announced.
    if (next <= limit) return false;
    limit = next;
    updatePending = true;
    return true;
}

bool StreamState::readable() const {
    if (readError) return true;
    if (finalSize && readOffset == *finalSize) return true;
    return readyBytes() > 0;
}

bool StreamState::recvDone() const {
    if (!hasRecv) return true;
    if (readError) return true;
    return finalSize && readOffset == *finalSize && readyBytes() == 0 && chunks.empty();
}

// Says nothing about credit, which hasStreamData and writeStreamFrames check. A reset, queued or
// sent, replaces all further data, lost ranges included.
bool StreamState::hasDataToSend() const {
    if (!hasSend || writeError || resetQueued || resetSent) return false;
    if (!sendLost.empty()) return true;
    if (writeOffset > sentOffset) return true;
    return (finQueued && !finSent) || finLost;
}

StreamManager::StreamManager(Limits limits) : limits_(limits) {
    connWindow_.window = limits.initialConnectionWindow;
    // Keeps a configured maximum below the initial window from shrinking the window when it first
    // grows.
    connWindow_.maxWindow = std::max(limits.maxConnectionWindow, limits.initialConnectionWindow);
    connWindow_.limit = limits.initialConnectionWindow;
    remoteBidiLimit_ = limits.maxIncomingBidi;
    remoteUniLimit_ = limits.maxIncomingUni;
}

void StreamManager::setPeerLimits(std::uint64_t maxData, std::uint64_t bidiLocal, std::uint64_t bidiRemote,
                                  std::uint64_t uni, std::uint64_t maxStreamsBidi, std::uint64_t maxStreamsUni) {
    connSendLimit_ = std::max(connSendLimit_, maxData);
    peerBidiLocal_ = bidiLocal;
    peerBidiRemote_ = bidiRemote;
    peerUni_ = uni;
    maxLocalBidi_ = std::max(maxLocalBidi_, maxStreamsBidi);
    maxLocalUni_ = std::max(maxLocalUni_, maxStreamsUni);
    // Streams opened before the parameters arrived take the initial limits.
    for (auto& [id, stream] : streams_) {
        if (!stream->hasSend) continue;
        // By the low bits of the id, 0 takes bidiRemote, 1 bidiLocal and 2 uni, while 3 has no
        // sending side and was skipped above.
        const std::uint64_t initial = !IsClientInitiated(id) ? bidiLocal : IsUnidirectional(id) ? uni : bidiRemote;
        stream->sendLimit = std::max(stream->sendLimit, initial);
    }
}

std::shared_ptr<StreamState> StreamManager::create(std::uint64_t id) {
    auto stream = std::make_shared<StreamState>();
    stream->id = id;
    const bool local = IsClientInitiated(id);
    if (IsUnidirectional(id)) {
        stream->hasSend = local;
        stream->hasRecv = !local;
    }
    if (stream->hasSend) {
        // The peer's parameter names the streams from its point of view.
        if (!local) stream->sendLimit = peerBidiLocal_;
        else stream->sendLimit = IsUnidirectional(id) ? peerUni_ : peerBidiRemote_;
    }
    if (stream->hasRecv) {
        stream->recvWindow.window = limits_.initialStreamWindow;
        stream->recvWindow.maxWindow = std::max(limits_.maxStreamWindow, limits_.initialStreamWindow);
        stream->recvWindow.limit = limits_.initialStreamWindow;
    }
    // emplace does not replace, so id must be new: otherwise the stream returned would not be the
    // one in the map. open and getOrCreateRemote see to that.
    streams_.emplace(id, stream);
    return stream;
}

std::shared_ptr<StreamState> StreamManager::open(bool unidirectional) {
    auto& count = unidirectional ? nextUni_ : nextBidi_;
    const std::uint64_t limit = unidirectional ? maxLocalUni_ : maxLocalBidi_;
    // At the limit the count stays and a STREAMS_BLOCKED frame is queued instead. Below it, a
    // count of 2 gives id 8, or 10 when unidirectional.
    if (count >= limit) {
        (unidirectional ? uniBlockedPending_ : bidiBlockedPending_) = true;
        return nullptr;
    }
    const std::uint64_t id = count * 4 + (unidirectional ? 2 : 0);
    ++count;
    return create(id);
}

// maybeRemove erases from streams_ alone, so a stream can still wait here after it is done; the
// shared pointer keeps its state alive for the caller.
std::shared_ptr<StreamState> StreamManager::accept() {
    if (acceptQueue_.empty()) return nullptr;
    auto stream = acceptQueue_.front();
    acceptQueue_.pop_front();
    return stream;
}

std::shared_ptr<StreamState> StreamManager::find(std::uint64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

// Null tells the caller to ignore the frame, since the stream was closed before. Despite the name,
// our own ids are looked up here as well.
std::shared_ptr<StreamState> StreamManager::getOrCreateRemote(std::uint64_t id, std::uint64_t frameType) {
    if (auto it = streams_.find(id); it != streams_.end()) return it->second;
    const bool uni = IsUnidirectional(id);
    const std::uint64_t index = id / 4;
    if (IsClientInitiated(id)) {
        // Ours: either closed already (ignore) or never opened (violation).
        if (index >= (uni ? nextUni_ : nextBidi_))
            throw TransportError(te::streamStateError, "frame for a stream we never opened", false, frameType);
        return nullptr;
    }
    auto& opened = uni ? remoteUniOpened_ : remoteBidiOpened_;
    if (index < opened) return nullptr;  // closed before
    if (index >= (uni ? remoteUniLimit_ : remoteBidiLimit_))
        throw TransportError(te::streamLimitError, "peer opened too many streams", false, frameType);
    std::shared_ptr<StreamState> result;
    // A frame opens the lower streams of its kind too: with none opened, id 9 has index 2 and
    // creates 1, 5 and 9 in that order, each queued for accept. The limit was checked before the
    // first, so a refused id creates nothing.
    while (opened <= index) {
        const std::uint64_t newID = opened * 4 + (uni ? 3 : 1);
        ++opened;
        auto stream = create(newID);
        acceptQueue_.push_back(stream);
        result = stream;
    }
    return result;
}

void StreamManager::touched(StreamState& stream) { ++stream.version; }

std::vector<std::shared_ptr<StreamState>> StreamManager::all() const {
    std::vector<std::shared_ptr<StreamState>> out;
    for (const auto& [id, stream] : streams_) out.push_back(stream);
    return out;
}

// A queued RESET_STREAM or STOP_SENDING keeps the stream, because writeControlFrames finds those
// frames by walking streams_.
bool StreamManager::removable(const StreamState& stream) {
    return stream.sendDone() && stream.recvDone() && !stream.stopQueued && !stream.resetQueued;
}

void StreamManager::maybeRemove(const std::shared_ptr<StreamState>& stream) {
    if (!removable(*stream)) return;
    // Several paths end here for one stream; a second call finds nothing to erase and must not
    // raise the closed count again.
    if (streams_.erase(stream->id) == 0) return;
    if (!IsClientInitiated(stream->id)) {
        // A closed remote stream makes room for another one.
        if (IsUnidirectional(stream->id)) {
            ++remoteUniClosed_;
            // With 100 allowed at a time and 3 closed, the peer may open 103 in total.
            remoteUniLimit_ = remoteUniClosed_ + limits_.maxIncomingUni;
            maxStreamsUniPending_ = true;
        } else {
            ++remoteBidiClosed_;
            remoteBidiLimit_ = remoteBidiClosed_ + limits_.maxIncomingBidi;
            maxStreamsBidiPending_ = true;
        }
    }
}

void StreamManager::onStreamFrame(const StreamFrame& frame) {
    if (IsClientInitiated(frame.streamID) && IsUnidirectional(frame.streamID))
        throw TransportError(te::streamStateError, "STREAM frame on our send-only stream", false, frame_type::stream);
    auto stream = getOrCreateRemote(frame.streamID, frame_type::stream);
    if (!stream) return;
    const std::uint64_t end = frame.offset + frame.data.size();
    if (stream->finalSize) {
        // Once known, the final size is fixed: later data may repeat bytes below it, and a
        // repeated FIN must name the same end.
        if (end > *stream->finalSize || (frame.fin && end != *stream->finalSize))
            throw TransportError(te::finalSizeError, "data beyond the final size", false, frame_type::stream);
    }
    if (frame.fin) {
        if (end < stream->highestReceived)
            throw TransportError(te::finalSizeError, "final size below received data", false, frame_type::stream);
        stream->finalSize = end;
    }
    if (end > stream->recvWindow.limit)
        throw TransportError(te::flowControlError, "stream flow-control limit exceeded", false, frame_type::stream);
    // Both windows count the highest offset, not the bytes that arrive: with 1000 received, a
    // frame from 800 to 1300 adds 300 to the connection and a retransmission adds nothing.
    if (end > stream->highestReceived) {
        connReceived_ += end - stream->highestReceived;
        stream->highestReceived = end;
        if (connReceived_ > connWindow_.limit)
            throw TransportError(te::flowControlError, "connection flow-control limit exceeded", false,
                                 frame_type::stream);
    }
    if (stream->readError) {
        touched(*stream);
        return;
    }
    const std::uint64_t contiguous = stream->contiguousEnd();
    if (end > contiguous && !frame.data.empty()) {
        if (frame.offset <= contiguous) {
            // In order: straight onto the ready bytes, then whatever waited behind the gap.
            auto data = frame.data.subspan(contiguous - frame.offset);
            // Bytes already held were cut off the front of data. Copying straight to the reader's
            // buffer needs ready to be empty, else newer bytes would overtake older ones; what
            // does not fit goes to ready.
            if (stream->ready.empty() && stream->offeredFilled < stream->offered.size()) {
                const std::size_t n = std::min(data.size(), stream->offered.size() - stream->offeredFilled);
                std::memcpy(stream->offered.data() + stream->offeredFilled, data.data(), n);
                stream->offeredFilled += n;
                // The bytes count as read for the stream from here on, while the windows are
                // credited later, in takeOffered.
                stream->readOffset += n;
                data = data.subspan(n);
            }
            stream->ready.append(data);
            // A chunk can overlap what is now contiguous: with the end at 200, a chunk of 100
            // bytes at 150 loses its first 50 and extends the end to 250, while one ending at 200
            // or before is erased unused.
            while (!stream->chunks.empty() && stream->chunks.begin()->first <= stream->contiguousEnd()) {
                auto it = stream->chunks.begin();
                const std::uint64_t at = stream->contiguousEnd();
                const std::uint64_t chunkEnd = it->first + it->second.size();
                if (chunkEnd > at) {
                    const auto skip = static_cast<std::size_t>(at - it->first);
                    stream->ready.append(std::span<const std::uint8_t>(it->second).subspan(skip));
                }
                stream->chunks.erase(it);
            }
        } else {
            // Chunks are keyed by offset, and the longer of two at one offset stays. Those with
            // different offsets may overlap; the loop above trims them when the gap closes.
            auto& slot = stream->chunks[frame.offset];
            if (slot.size() < frame.data.size()) slot.assign(frame.data.begin(), frame.data.end());
        }
    }
    touched(*stream);
}

void StreamManager::onResetStream(const ResetStreamFrame& frame) {
    if (IsClientInitiated(frame.streamID) && IsUnidirectional(frame.streamID))
        throw TransportError(te::streamStateError, "RESET_STREAM on our send-only stream", false,
                             frame_type::resetStream);
    auto stream = getOrCreateRemote(frame.streamID, frame_type::resetStream);
    if (!stream) return;
    if ((stream->finalSize && *stream->finalSize != frame.finalSize) || frame.finalSize < stream->highestReceived)
        throw TransportError(te::finalSizeError, "reset with another final size", false, frame_type::resetStream);
    if (frame.finalSize > stream->recvWindow.limit)
        throw TransportError(te::flowControlError, "final size beyond the limit", false, frame_type::resetStream);
    // The whole final size counts against the connection, so bytes that will not arrive are added
    // as well: with 600 received and a final size of 1000, another 400.
    connReceived_ += frame.finalSize - stream->highestReceived;
    stream->highestReceived = frame.finalSize;
    stream->finalSize = frame.finalSize;
    // Unread data counts as consumed for the connection window.
    connConsumed_ += frame.finalSize - stream->readOffset;
    stream->readOffset = frame.finalSize;
    stream->clearReceived();
    // The first error stands: a reset after cancelRead does not replace the reader's own code.
    if (!stream->readError) {
        stream->readError = frame.errorCode;
        stream->readErrorRemote = true;
    }
    stream->stopQueued = false;
    touched(*stream);
    maybeRemove(stream);
}

void StreamManager::onStopSending(const StopSendingFrame& frame) {
    if (!IsClientInitiated(frame.streamID) && IsUnidirectional(frame.streamID))
        throw TransportError(te::streamStateError, "STOP_SENDING on a receive-only stream", false,
                             frame_type::stopSending);
    auto stream = getOrCreateRemote(frame.streamID, frame_type::stopSending);
    if (!stream) return;
    if (!stream->writeError) {
        stream->writeError = frame.errorCode;
        stream->writeErrorRemote = true;
    }
    // Answer with RESET_STREAM carrying the same code.
    if (!stream->resetSent && !stream->resetQueued && !stream->finAcked) {
        stream->resetQueued = true;
        stream->resetCode = frame.errorCode;
    }
    touched(*stream);
}

// Frames can arrive out of order, so a smaller maximum is stale and ignored.
void StreamManager::onMaxData(std::uint64_t maximum) { connSendLimit_ = std::max(connSendLimit_, maximum); }

void StreamManager::onMaxStreamData(std::uint64_t id, std::uint64_t maximum) {
    if (!IsClientInitiated(id) && IsUnidirectional(id))
        throw TransportError(te::streamStateError, "MAX_STREAM_DATA on a receive-only stream", false,
                             frame_type::maxStreamData);
    auto stream = getOrCreateRemote(id, frame_type::maxStreamData);
    if (!stream) return;
    if (maximum > stream->sendLimit) {
        stream->sendLimit = maximum;
        touched(*stream);
    }
}

void StreamManager::onMaxStreams(bool bidirectional, std::uint64_t maximum) {
    if (bidirectional) maxLocalBidi_ = std::max(maxLocalBidi_, maximum);
    else maxLocalUni_ = std::max(maxLocalUni_, maximum);
}

std::size_t StreamManager::read(StreamState& stream, std::span<std::uint8_t> out, TimePoint now, Duration rtt) {
    const std::size_t copied = std::min(out.size(), stream.readyBytes());
    if (copied == 0) return 0;
    stream.ready.copyFront(out.first(copied));
    stream.ready.consume(copied);
    stream.readOffset += copied;
    // Comes last, as it can erase the stream from streams_; a caller that goes on using the stream
    // must hold its own pointer.
    consumed(stream, copied, now, rtt);
    return copied;
}

void StreamManager::offer(StreamState& stream, std::span<std::uint8_t> buffer) {
    // The buffer is taken just when no bytes wait, since those must be read first. It must stay
    // valid until takeOffered, because onStreamFrame copies into it.
    stream.offered = stream.ready.empty() && !stream.readError ? buffer : std::span<std::uint8_t>();
    stream.offeredFilled = 0;
}

std::size_t StreamManager::takeOffered(StreamState& stream, TimePoint now, Duration rtt) {
    const std::size_t filled = stream.offeredFilled;
    stream.offered = {};
    stream.offeredFilled = 0;
    // A reset or cancel since then moved readOffset past these bytes and
    // counted only what lay beyond them: they still count here.
    if (filled > 0) consumed(stream, filled, now, rtt);
    return filled;
}

void StreamManager::consumed(StreamState& stream, std::size_t bytes, TimePoint now, Duration rtt) {
    connConsumed_ += bytes;
    // With the end known or the reading over, the stream needs no more credit, but the connection
    // window is shared and still moves on.
    if (!stream.finalSize && !stream.readError) stream.recvWindow.onConsumed(stream.readOffset, now, rtt);
    connWindow_.onConsumed(connConsumed_, now, rtt);
    if (auto shared = find(stream.id)) maybeRemove(shared);
}

void StreamManager::write(StreamState& stream, std::span<const std::uint8_t> data) {
    stream.sendBuffer.append(data);
    stream.writeOffset += data.size();
}

void StreamManager::finish(StreamState& stream) {
    if (stream.finQueued || stream.writeError) return;
    stream.finQueued = true;
}

void StreamManager::cancelRead(StreamState& stream, std::uint64_t code) {
    if (!stream.hasRecv || stream.readError) return;
    if (stream.finalSize && stream.readOffset == *stream.finalSize) return;
    stream.readError = code;
    stream.readErrorRemote = false;
    if (!stream.finalSize) {
        stream.stopQueued = true;
        stream.stopCode = code;
    }
    // Everything received and still to come counts as read for the connection.
    connConsumed_ += stream.highestReceived - stream.readOffset;
    stream.readOffset = stream.highestReceived;
    stream.clearReceived();
    // Does not remove the stream; writeControlFrames does, once it finds it removable.
    ++stream.version;
}

void StreamManager::cancelWrite(StreamState& stream, std::uint64_t code) {
    if (!stream.hasSend || stream.resetQueued || stream.resetSent || stream.finAcked) return;
    stream.resetQueued = true;
    stream.resetCode = code;
    if (!stream.writeError) {
        stream.writeError = code;
        stream.writeErrorRemote = false;
    }
    // Nothing is resent after a reset. onStreamFrameAcked and onStreamFrameLost return early from
    // now on, so they do not index the emptied buffer.
    stream.sendBuffer.clear();
    stream.sendLost.clear();
    ++stream.version;
}

bool StreamManager::hasControlFrames() const {
    if (connWindow_.updatePending || dataBlockedPending_ || maxStreamsBidiPending_ || maxStreamsUniPending_ ||
        bidiBlockedPending_ || uniBlockedPending_)
        return true;
    for (const auto& [id, s] : streams_)
        if (s->resetQueued || s->stopQueued || s->recvWindow.updatePending) return true;
    return false;
}

bool StreamManager::hasStreamData() const {
    for (const auto& [id, s] : streams_) {
        if (!s->hasDataToSend()) continue;
        // New data needs credit; lost data and FIN do not.
        if (!s->sendLost.empty() || (s->finQueued && !s->finSent && s->sentOffset == s->writeOffset) || s->finLost)
            return true;
        if (s->sentOffset < s->sendLimit && connSent_ < connSendLimit_) return true;
    }
    return false;
}

namespace {

template <typename F>
bool TryWrite(ByteWriter& out, std::size_t& budget, const Frame& frame, F&& onWritten) {
    // A frame that does not fit is not written and its flag stays set, so a later packet with more
    // room takes it.
    const std::size_t size = EncodedSize(frame, 0);
    if (size > budget) return false;
    EncodeFrame(out, frame, 0);
    budget -= size;
    onWritten();
    return true;
}

}  // namespace

// Frames carry the limits as they are now, not as they were when the flag was raised, so a repeat
// after a loss tells the peer the newest value. A flag whose frame is still useful is cleared once
// that frame is written.
void StreamManager::writeControlFrames(ByteWriter& out, std::size_t& budget, std::vector<ControlRecord>& written) {
    using K = ControlRecord::Kind;
    if (connWindow_.updatePending &&
        TryWrite(out, budget, MaxDataFrame{connWindow_.limit}, [&] { written.push_back({K::MaxData}); }))
        connWindow_.updatePending = false;
    if (maxStreamsBidiPending_ && TryWrite(out, budget, MaxStreamsFrame{true, remoteBidiLimit_},
                                           [&] { written.push_back({K::MaxStreamsBidi}); }))
        maxStreamsBidiPending_ = false;
    if (maxStreamsUniPending_ && TryWrite(out, budget, MaxStreamsFrame{false, remoteUniLimit_},
                                          [&] { written.push_back({K::MaxStreamsUni}); }))
        maxStreamsUniPending_ = false;
    if (dataBlockedPending_ &&
        TryWrite(out, budget, DataBlockedFrame{connSendLimit_}, [&] { written.push_back({K::DataBlocked}); }))
        dataBlockedPending_ = false;
    if (bidiBlockedPending_ && TryWrite(out, budget, StreamsBlockedFrame{true, maxLocalBidi_},
                                        [&] { written.push_back({K::StreamsBlockedBidi}); }))
        bidiBlockedPending_ = false;
    if (uniBlockedPending_ && TryWrite(out, budget, StreamsBlockedFrame{false, maxLocalUni_},
                                       [&] { written.push_back({K::StreamsBlockedUni}); }))
        uniBlockedPending_ = false;
    // Rarely any: an empty list allocates nothing.
    std::vector<std::shared_ptr<StreamState>> finished;
    for (auto& entry : streams_) {
        const std::uint64_t id = entry.first;
        auto& s = entry.second;
        if (s->recvWindow.updatePending && !s->finalSize && !s->readError &&
            TryWrite(out, budget, MaxStreamDataFrame{id, s->recvWindow.limit},
                     [&] { written.push_back({K::MaxStreamData, id}); }))
            s->recvWindow.updatePending = false;
        // A finished stream has no use for credit, and a flag left set would make hasControlFrames
        // go on reporting work.
        if (s->finalSize || s->readError) s->recvWindow.updatePending = false;
        if (s->resetQueued &&
            TryWrite(out, budget, ResetStreamFrame{id, s->resetCode, s->sentOffset},
                     [&] { written.push_back({K::ResetStream, id}); })) {
            s->resetQueued = false;
            s->resetSent = true;
        }
        if (s->stopQueued && TryWrite(out, budget, StopSendingFrame{id, s->stopCode},
                                      [&] { written.push_back({K::StopSending, id}); }))
            s->stopQueued = false;
        // blockedAt holds the limit already reported, so each limit is announced once unless the
        // frame is lost.
        if (s->hasSend && s->blockedAt != s->sendLimit && s->writeOffset > s->sentOffset &&
            s->sentOffset >= s->sendLimit &&
            TryWrite(out, budget, StreamDataBlockedFrame{id, s->sendLimit},
                     [&] { written.push_back({K::StreamDataBlocked, id}); }))
            s->blockedAt = s->sendLimit;
        // Collected first, because maybeRemove erases from streams_ and would invalidate the
        // loop's iterator. The MAX_STREAMS flags it raises are served by the next call.
        if (removable(*s)) finished.push_back(s);
    }
    for (auto& s : finished) maybeRemove(s);
}

void StreamManager::writeStreamFrames(ByteWriter& out, std::size_t& budget, std::vector<StreamFrameRecord>& written) {
    if (streams_.empty()) return;
    // Round robin: start after the stream that sent last.
    auto start = streams_.upper_bound(nextSendAfter_);
    // With streams 0, 4 and 8 and nextSendAfter_ at 4, the order is 8, 0, 4.
    if (start == streams_.end()) start = streams_.begin();
    auto it = start;
    do {
        StreamState& s = *it->second;
        while (s.hasDataToSend() && budget > 0) {
            std::uint64_t offset = 0, length = 0;
            bool fin = false;
            bool retransmission = false;
            if (auto lost = s.sendLost.first()) {
                offset = lost->first;
                length = lost->second - lost->first;
                retransmission = true;
            } else if (s.writeOffset > s.sentOffset) {
                offset = s.sentOffset;
                // The inner minimum keeps the difference from wrapping when sentOffset is past the
                // limit. With sendLimit 1000, sentOffset 800, 150 left on the connection and 500
                // bytes waiting, length is 150.
                const std::uint64_t credit =
                    std::min(s.sendLimit - std::min(s.sendLimit, s.sentOffset), connSendLimit_ - connSent_);
                length = std::min(s.writeOffset - s.sentOffset, credit);
                if (length == 0) {
                    // connBlockedAt_ remembers the limit reported, so DATA_BLOCKED is queued once
                    // for each. The break below passes to the next stream, which may still have
                    // lost data or a FIN to send.
                    if (connSent_ >= connSendLimit_ && connBlockedAt_ != connSendLimit_) {
                        connBlockedAt_ = connSendLimit_;
                        dataBlockedPending_ = true;
                    }
                    break;
                }
            } else {
                offset = s.writeOffset;  // FIN alone (new or lost)
                length = 0;
            }
            const std::size_t fits = MaxStreamDataFitting(s.id, offset, budget, true);
            if (fits == 0 && length > 0) return;
            length = std::min<std::uint64_t>(length, fits);
            // A FIN goes with the last byte. A retransmitted tail carries it again, since the lost
            // frame may have been the one that had it, while new data or an empty frame carries it
            // just when it was not sent before or was lost.
            if (!retransmission || offset + length == s.writeOffset)
                fin = s.finQueued && offset + length == s.writeOffset && (!s.finSent || s.finLost || retransmission);
            if (length == 0 && !fin) return;
            // A frame ends where the ring of the send buffer wraps.
            const auto piece = s.sendBuffer.contiguousFrom(static_cast<std::size_t>(offset - s.sendBase));
            // The shortened frame no longer reaches the end, so it must not carry the FIN; the
            // next round of the loop takes up the rest.
            if (length > piece.size()) {
                length = piece.size();
                fin = false;
            }
            StreamFrame frame{s.id, offset, piece.first(length), fin, true};
            const std::size_t size = EncodedSize(frame, 0);
            if (size > budget) return;
            EncodeFrame(out, frame, 0);
            budget -= size;
            written.push_back({s.id, offset, length, fin});
            // Repeated bytes are not charged again: sentOffset and connSent_ count each byte once.
            if (retransmission) {
                s.sendLost.remove(offset, offset + length);
            } else if (length > 0) {
                s.sentOffset += length;
                connSent_ += length;
            }
            if (fin) {
                s.finSent = true;
                s.finLost = false;
            }
            ++s.version;
            nextSendAfter_ = s.id;
        }
        ++it;
        if (it == streams_.end()) it = streams_.begin();
    } while (it != start && budget > 0);
}

void StreamManager::onStreamFrameAcked(const StreamFrameRecord& record) {
    auto stream = find(record.id);
    if (!stream) return;
    StreamState& s = *stream;
    if (s.resetSent || s.resetQueued) return;
    s.sendAcked.add(record.offset, record.offset + record.length);
    // A packet thought lost can still be acknowledged, and its data then need not be sent again.
    s.sendLost.remove(record.offset, record.offset + record.length);
    // The buffer is freed from the front: after an ACK of 100 to 200 sendBase stays at 0, and one
    // of 0 to 100 then moves it to 200 and releases 200 bytes.
    const std::uint64_t newBase = s.sendAcked.contiguousEnd(s.sendBase);
    if (newBase > s.sendBase) {
        s.sendBuffer.consume(static_cast<std::size_t>(newBase - s.sendBase));
        s.sendAcked.trimBelow(newBase);
        s.sendBase = newBase;
    }
    if (record.fin) s.finAcked = true;
    if (s.finAcked && s.sendBase < s.writeOffset) s.finAcked = false;  // FIN acked, data still missing
    touched(s);
    maybeRemove(stream);
}

void StreamManager::onStreamFrameLost(const StreamFrameRecord& record) {
    auto stream = find(record.id);
    if (!stream) return;
    StreamState& s = *stream;
    if (s.resetSent || s.resetQueued) return;
    // Only what is not acknowledged since goes again.
    const std::uint64_t start = std::max(record.offset, s.sendBase);
    const std::uint64_t end = record.offset + record.length;
    // With sendBase at 100 and 150 to 200 acknowledged, losing 0 to 300 queues 100 to 150 and 200
    // to 300.
    if (start < end) {
        s.sendLost.add(start, end);
        for (const auto& [a, b] : s.sendAcked.ranges()) s.sendLost.remove(a, b);
    }
    if (record.fin && !s.finAcked) s.finLost = true;
}

void StreamManager::onControlAcked(const ControlRecord& record) {
    if (record.kind == ControlRecord::Kind::ResetStream) {
        if (auto s = find(record.id)) {
            s->resetAcked = true;
            touched(*s);
            maybeRemove(s);
        }
    }
}

void StreamManager::onControlLost(const ControlRecord& record) {
    using K = ControlRecord::Kind;
    auto s = find(record.id);
    switch (record.kind) {
        // Raising the flag again is enough, because the frame is rebuilt from current values.
        case K::MaxData: connWindow_.updatePending = true; break;
        case K::MaxStreamsBidi: maxStreamsBidiPending_ = true; break;
        case K::MaxStreamsUni: maxStreamsUniPending_ = true; break;
        // A value that no limit has makes the next blocked send report again.
        case K::DataBlocked: connBlockedAt_ = UINT64_MAX; break;
        case K::StreamsBlockedBidi:
        case K::StreamsBlockedUni: break;
        case K::MaxStreamData:
            if (s) s->recvWindow.updatePending = true;
            break;
        case K::ResetStream:
            // Clearing resetSent and raising the flag sends the same code again; an ACK that came
            // first makes that needless.
            if (s && !s->resetAcked) {
                s->resetQueued = true;
                s->resetSent = false;
            }
            break;
        case K::StopSending:
            if (s && !s->finalSize) s->stopQueued = true;
            break;
        case K::StreamDataBlocked:
            if (s) s->blockedAt = UINT64_MAX;
            break;
    }
}

}  // namespace orvinta::rushline::quic::detail
