/*
 * Gives OSData, memory descriptors, memory maps and DMA commands a backing in ordinary process
 * memory. An IOMemoryDescriptor only records a pointer, length and direction, and readBytes and
 * writeBytes clamp each copy to that range. IOBufferMemoryDescriptor owns a vector and points its
 * base descriptor into it. prepare, complete, synchronize and the DMA command setters do no real
 * work and return success. A map retains its descriptor until the map is freed.
 */
#include "iokit/usb_memory.h"

#include <algorithm>
#include <cstring>

OSDefineMetaClassAndStructors(OSData, OSObject);

// Capacity is only reserved; the length stays 0 until bytes are appended.
OSData* OSData::withCapacity(unsigned capacity) {
    OSData* data = OSTypeAlloc(OSData);
    data->bytes_.reserve(capacity);
    return data;
}

OSData* OSData::withBytes(const void* bytes, unsigned length) {
    OSData* data = OSTypeAlloc(OSData);
    // A null pointer with a nonzero length fails; the new object is then released and nullptr
    // returned.
    if (!data->appendBytes(bytes, length)) {
        data->release();
        return nullptr;
    }
    return data;
}

bool OSData::appendBytes(const void* bytes, unsigned length) {
    if (bytes == nullptr && length > 0) {
        return false;
    }
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    bytes_.insert(bytes_.end(), first, first + length);
    return true;
}

// The pointer is valid only until the next append, since the vector may reallocate.
const void* OSData::getBytesNoCopy() const {
    return bytes_.data();
}

unsigned OSData::getLength() const {
    return static_cast<unsigned>(bytes_.size());
}

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject);

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount length,
                                                    IODirection direction) {
    // A null address is accepted only with length 0. The memory is not owned, so the caller must
    // keep it alive for the descriptor's life.
    if (address == nullptr && length > 0) {
        return nullptr;
    }
    IOMemoryDescriptor* md = OSTypeAlloc(IOMemoryDescriptor);
    md->set(static_cast<std::uint8_t*>(address), length, direction);
    return md;
}

void IOMemoryDescriptor::set(std::uint8_t* address, IOByteCount length, IODirection direction) {
    address_ = address;
    length_ = length;
    direction_ = direction;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount length) const {
    if (bytes == nullptr || offset >= length_) {
        return 0;
    }
    // Copies at most the bytes left past offset: with length_ 8, offset 6 and a request of 4, 2
    // bytes are copied.
    const IOByteCount n = std::min(length, length_ - offset);
    std::memcpy(bytes, address_ + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount length) {
    if (bytes == nullptr || offset >= length_) {
        return 0;
    }
    const IOByteCount n = std::min(length, length_ - offset);
    std::memcpy(address_ + offset, bytes, n);
    return n;
}

IOReturn IOMemoryDescriptor::prepare(IODirection /*forDirection*/) {
    return kIOReturnSuccess;
}

IOReturn IOMemoryDescriptor::complete(IODirection /*forDirection*/) {
    return kIOReturnSuccess;
}

IOMemoryMap* IOMemoryDescriptor::map(IOOptionBits /*options*/) {
    IOMemoryMap* m = OSTypeAlloc(IOMemoryMap);
    // The map shares the descriptor's address rather than copying. It holds a reference that
    // IOMemoryMap::free gives back.
    retain();
    m->memory_ = this;
    m->address_ = reinterpret_cast<IOVirtualAddress>(address_);
    m->length_ = length_;
    return m;
}

OSDefineMetaClassAndStructors(IOMemoryMap, OSObject);

void IOMemoryMap::free() {
    if (memory_ != nullptr) {
        memory_->release();
        memory_ = nullptr;
    }
    OSObject::free();
}

OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IOMemoryDescriptor);

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withCapacity(vm_size_t capacity, IODirection direction,
                                                                 bool /*contiguous*/) {
    IOBufferMemoryDescriptor* md = OSTypeAlloc(IOBufferMemoryDescriptor);
    // The storage is zero-filled and the base descriptor points into it, so storage_ must not be
    // resized afterwards.
    md->storage_.assign(capacity, 0);
    md->set(md->storage_.data(), capacity, direction);
    return md;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withBytes(const void* bytes, vm_size_t length,
                                                              IODirection direction) {
    IOBufferMemoryDescriptor* md = withCapacity(length, direction);
    // With a null source, writeBytes copies nothing and the buffer stays zeroed.
    md->writeBytes(0, bytes, length);
    return md;
}

// Only the visible length changes, clamped to the storage: with capacity 64, setLength(100) gives
// 64.
void IOBufferMemoryDescriptor::setLength(vm_size_t length) {
    set(storage_.data(), std::min<vm_size_t>(length, storage_.size()), getDirection());
}

OSDefineMetaClassAndStructors(IODMACommand, OSObject);

IODMACommand* IODMACommand::withSpecification() {
    return OSTypeAlloc(IODMACommand);
}

IOReturn IODMACommand::setMemoryDescriptor(const IOMemoryDescriptor* memory, bool /*autoPrepare*/) {
    // The pointer is stored without a retain, so the caller keeps the descriptor alive until
    // clearMemoryDescriptor.
    memory_ = memory;
    return kIOReturnSuccess;
}

IOReturn IODMACommand::clearMemoryDescriptor(bool /*autoComplete*/) {
    memory_ = nullptr;
    return kIOReturnSuccess;
}

IOReturn IODMACommand::synchronize(IOOptionBits /*options*/) {
    return kIOReturnSuccess;
}
