#pragma once
// The scalar types and result codes of the kernel interfaces that the driver calls. Result numbers of the
// socket calls are this system's errno values (EWOULDBLOCK, ECONNREFUSED ...), used by their names.

#include <cerrno>
#include <cstddef>
#include <cstdint>

using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt8 = std::int8_t;
using SInt16 = std::int16_t;
using SInt32 = std::int32_t;
using SInt64 = std::int64_t;

using kern_return_t = int;
using IOReturn = kern_return_t;
using errno_t = int;
using boolean_t = int;
using IOOptionBits = UInt32;
using IOItemCount = UInt32;
using IOByteCount = std::size_t;
using vm_size_t = std::size_t;

// Results of the thread, semaphore and clock calls.
inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
// A wait ended early because the waiting thread is being stopped.
inline constexpr kern_return_t KERN_ABORTED = 14;
// The semaphore waited on was destroyed.
inline constexpr kern_return_t KERN_TERMINATED = 37;
inline constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;

// Results at the object-model boundary.
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BCu);
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BDu);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2u);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7u);
inline constexpr IOReturn kIOReturnInternalError = static_cast<IOReturn>(0xE00002C9u);
inline constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xE00002D8u);
inline constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xE00002EBu);
// Results of opening and calling a user client.
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1u);
inline constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xE00002D5u);
inline constexpr IOReturn kIOReturnNotAttached = static_cast<IOReturn>(0xE00002D9u);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0u);
inline constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xE00002BEu);
inline constexpr IOReturn kIOReturnIPCError = static_cast<IOReturn>(0xE00002BFu);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0u);
inline constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5u);
inline constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CDu);
inline constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6u);
inline constexpr IOReturn kIOReturnUnderrun = static_cast<IOReturn>(0xE00002E7u);
inline constexpr IOReturn kIOReturnOverrun = static_cast<IOReturn>(0xE00002E8u);
inline constexpr IOReturn kIOReturnNoCompletion = static_cast<IOReturn>(0xE00002EAu);
inline constexpr IOReturn kIOReturnNotResponding = static_cast<IOReturn>(0xE00002EDu);
inline constexpr IOReturn kIOReturnDeviceError = static_cast<IOReturn>(0xE00002E9u);
