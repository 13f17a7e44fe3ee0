/*
 * Closing a stream cancels its read side first, then closes it.
 */
#include "rushline/proxycore/QStream.hpp"

namespace orvinta::rushline::proxycore {

void QStream::Close() {
    stream_->CancelRead(0);
    stream_->Close();
}

}  // namespace orvinta::rushline::proxycore
