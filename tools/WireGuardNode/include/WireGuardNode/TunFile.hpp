#pragma once

// A TUN device descriptor seen as the engine's packet device: reads take every
// packet that is waiting (up to the batch), writes go straight to the device.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wireguard/Device.hpp"

namespace wireguard_node {

class TunFile final : public orvinta::backend::wireguard::TunDevice {
public:
    // Takes over `fd` (an IFF_TUN | IFF_NO_PI device; with `offload`, opened
    // with IFF_VNET_HDR and TCP segmentation offload on).
    TunFile(int fd, int mtu, bool offload = false, std::size_t batch = 64);
    ~TunFile() override;
    TunFile(const TunFile&) = delete;
    TunFile& operator=(const TunFile&) = delete;

    orvinta::backend::wireguard::IOResult read(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> sizes,
                                               std::size_t offset) override;
    orvinta::backend::wireguard::IOResult write(std::span<const std::span<const std::uint8_t>> buffers,
                                                std::size_t offset) override;
    int mtu() const override { return mtu_; }
    std::size_t batchSize() const override { return batch_; }
    std::optional<orvinta::backend::wireguard::TunEvent> takeEvent() override;
    void close() override;

private:
    int fd_;
    int wake_;  // eventfd that ends a waiting read
    int mtu_;
    std::size_t batch_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> eventTaken_{false};
    bool offload_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::vector<std::uint8_t>> pending_;  // packets cut from a frame, not yet read
    std::size_t pendingCount_ = 0;
    std::size_t next_ = 0;
};

// Opens the TUN device of this name in the calling thread's namespace (with
// `offload`: with the virtio-net header and TCP segmentation offload); -1
// with errno set when it cannot.
int openTunDevice(const std::string& name, bool offload = false);

}  // namespace wireguard_node
