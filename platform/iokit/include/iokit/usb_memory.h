#pragma once
// Byte containers of the kernel interfaces: OSData (a growable byte object), memory descriptors over a
// buffer (IOMemoryDescriptor over memory the caller owns, IOBufferMemoryDescriptor owning its own) and
// the DMA command whose synchronize is a no-op here (there is no device memory to flush).
//
// Every copy in or out of a descriptor is bounded by its length: a read or write past the end copies what
// fits and answers how many bytes that was.

#include <cstdint>
#include <span>
#include <vector>

#include "iokit/IOService.h"

class OSData : public OSObject {
    OSDeclareDefaultStructors(OSData);

  public:
    static OSData* withCapacity(unsigned capacity);
    static OSData* withBytes(const void* bytes, unsigned length);
    bool appendBytes(const void* bytes, unsigned length);
    const void* getBytesNoCopy() const;
    unsigned getLength() const;
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

using IODirection = UInt32;
inline constexpr IODirection kIODirectionNone = 0;
inline constexpr IODirection kIODirectionIn = 1;   // device to memory
inline constexpr IODirection kIODirectionOut = 2;  // memory to device
inline constexpr IODirection kIODirectionInOut = 3;

using IOVirtualAddress = std::uintptr_t;
class IOMemoryMap;

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor);

  public:
    // A descriptor over `length` bytes at `address`, which must outlive it.
    static IOMemoryDescriptor* withAddress(void* address, IOByteCount length, IODirection direction);

    IOByteCount getLength() const { return length_; }
    IODirection getDirection() const { return direction_; }
    // Copies from the described memory at `offset` into `bytes`; answers the count copied.
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length) const;
    // Copies `bytes` into the described memory at `offset`; answers the count copied.
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);
    IOReturn prepare(IODirection forDirection = kIODirectionNone);
    IOReturn complete(IODirection forDirection = kIODirectionNone);
    // Maps the described memory into the caller's (the kernel's) address space, so that it can be read and
    // written in place; the map holds the descriptor while it lives. Here the memory is the kernel's already.
    IOMemoryMap* map(IOOptionBits options = 0);
    // The described bytes (for tests and the family's own copies).
    std::span<std::uint8_t> span() const { return {address_, length_}; }

  protected:
    void set(std::uint8_t* address, IOByteCount length, IODirection direction);

  private:
    std::uint8_t* address_ = nullptr;
    IOByteCount length_ = 0;
    IODirection direction_ = kIODirectionNone;
};

// A mapping of a memory descriptor: the address and length of the described bytes while it lives.
class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap);

  public:
    IOVirtualAddress getVirtualAddress() const { return address_; }
    IOByteCount getLength() const { return length_; }
    IOMemoryDescriptor* getMemoryDescriptor() const { return memory_; }

  protected:
    void free() override;

  private:
    friend class IOMemoryDescriptor;
    IOMemoryDescriptor* memory_ = nullptr;  // one reference, given back by free()
    IOVirtualAddress address_ = 0;
    IOByteCount length_ = 0;
};

class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
    OSDeclareDefaultStructors(IOBufferMemoryDescriptor);

  public:
    // A zeroed buffer of `capacity` bytes, its length the capacity.
    static IOBufferMemoryDescriptor* withCapacity(vm_size_t capacity, IODirection direction,
                                                  bool contiguous = false);
    static IOBufferMemoryDescriptor* withBytes(const void* bytes, vm_size_t length, IODirection direction);
    void* getBytesNoCopy() { return storage_.data(); }
    // Shortens (or restores up to the capacity) the described length.
    void setLength(vm_size_t length);

  private:
    std::vector<std::uint8_t> storage_;
};

class IODMACommand : public OSObject {
    OSDeclareDefaultStructors(IODMACommand);

  public:
    static constexpr IOOptionBits kForceDoubleBuffer = 0x01;
    static constexpr IOOptionBits kIODirectionIn = 0x04;
    static constexpr IOOptionBits kIODirectionOut = 0x08;
    static IODMACommand* withSpecification();
    IOReturn setMemoryDescriptor(const IOMemoryDescriptor* memory, bool autoPrepare = true);
    const IOMemoryDescriptor* getMemoryDescriptor() const { return memory_; }
    IOReturn clearMemoryDescriptor(bool autoComplete = true);
    // Memory is shared with the "device" here; nothing to copy.
    IOReturn synchronize(IOOptionBits options);

  private:
    const IOMemoryDescriptor* memory_ = nullptr;
};
