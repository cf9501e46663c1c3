#pragma once
// The object model of the kernel host: reference-counted objects with a class record (OSObject,
// OSMetaClass), registry entries with a table of typed properties (IORegistryEntry, OSDictionary) and
// services with their start, stop, open/close and power calls (IOService).
//
// A driver class declares itself with "OSDeclareDefaultStructors(Class);" first in its body (it leaves the
// access private) and "OSDefineMetaClassAndStructors(Class, Base);" in one source file; these give it its
// class record, constructor and destructor (set-up belongs in init, tear-down in free). Objects are made with
// OSTypeAlloc(Class) (one reference) and end when release() gives back the last reference, which calls
// free(). iokit::OSRef holds one reference for a scope.
//
// Power: registerPowerDriver records the driver's power states; changePowerStateTo calls the driver's
// setPowerState at once on the calling thread, and the state is reached when it answers IOPMAckImplied.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "iokit/types.h"

class OSObject;
class IOUserClient;
struct iokit_task;

class OSMetaClass {
  public:
    using Allocator = OSObject* (*)();
    OSMetaClass(const char* class_name, const OSMetaClass* super_class, Allocator allocator);
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return name_; }
    const OSMetaClass* getSuperClass() const { return super_; }
    // A new object of this class with one reference.
    OSObject* alloc() const { return allocator_(); }
    // True when this class is `other` or derives from it.
    bool isKindOf(const OSMetaClass* other) const;
    // A new object of the class registered under `name`; nullptr when none is.
    static OSObject* allocClassWithName(const char* name);

  private:
    const char* name_;
    const OSMetaClass* super_;
    Allocator allocator_;
};

#define OSDeclareDefaultStructors(className)          \
  public:                                             \
    static const OSMetaClass gMetaClass;              \
    const OSMetaClass* getMetaClass() const override; \
    static OSObject* MetaClassAllocate();             \
                                                      \
  protected:                                          \
    className();                                      \
    ~className() override;                            \
    className(const className&) = delete;             \
    className& operator=(const className&) = delete;  \
                                                      \
  private:                                            \
    static_assert(true)

#define OSDefineMetaClassAndStructors(className, superclassName)                     \
    const OSMetaClass className::gMetaClass(#className, &superclassName::gMetaClass, \
                                            &className::MetaClassAllocate);          \
    const OSMetaClass* className::getMetaClass() const {                             \
        return &gMetaClass;                                                          \
    }                                                                                \
    OSObject* className::MetaClassAllocate() {                                       \
        return new className;                                                        \
    }                                                                                \
    className::className() = default;                                                \
    className::~className() = default;                                               \
    static_assert(true)

#define OSTypeAlloc(className) (static_cast<className*>(className::MetaClassAllocate()))

class OSObject {
  public:
    static const OSMetaClass gMetaClass;
    virtual const OSMetaClass* getMetaClass() const;

    void retain() const;
    // Takes a reference unless the object is already ending (its count reached 0); true when taken.
    bool tryRetain() const;
    // Gives back one reference; the last one calls free().
    void release() const;
    int getRetainCount() const;

  protected:
    OSObject();
    virtual ~OSObject();
    OSObject(const OSObject&) = delete;
    OSObject& operator=(const OSObject&) = delete;
    // Ends the object (deletes it). Overrides end by calling their base's free().
    virtual void free();

  private:
    mutable std::atomic<int> retain_count_{1};
};

namespace iokit {

// Holds one reference of an object for its lifetime.
template <class T>
class OSRef {
  public:
    OSRef() = default;
    // Takes over the reference the caller holds (as OSTypeAlloc gives it).
    explicit OSRef(T* object) : object_(object) {}
    ~OSRef() { reset(); }
    OSRef(OSRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    OSRef& operator=(OSRef&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    OSRef(const OSRef&) = delete;
    OSRef& operator=(const OSRef&) = delete;

    void reset() {
        if (object_ != nullptr) {
            object_->release();
            object_ = nullptr;
        }
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

  private:
    T* object_ = nullptr;
};

// One property value: a flag, a number (with its width in bits), a text, or bytes.
struct OSNumberValue {
    std::uint64_t value = 0;
    unsigned bits = 32;
    bool operator==(const OSNumberValue&) const = default;
};
using PropertyValue = std::variant<bool, OSNumberValue, std::string, std::vector<std::uint8_t>>;

}  // namespace iokit

// A table of typed values by name (a registry entry's properties, or the dictionary handed to init).
class OSDictionary : public OSObject {
    OSDeclareDefaultStructors(OSDictionary);

  public:
    static OSDictionary* withCapacity(unsigned capacity);

    void setValue(const char* key, iokit::PropertyValue value);
    // nullptr when there is no value by that name.
    const iokit::PropertyValue* getValue(const char* key) const;
    bool removeValue(const char* key);
    unsigned getCount() const;
    const std::map<std::string, iokit::PropertyValue>& values() const { return values_; }

  private:
    std::map<std::string, iokit::PropertyValue> values_;
};

// A plane of the registry: each entry has at most one parent per plane. The service plane is the
// provider/client tree that attach builds; the USB plane is the tree of hubs and devices.
struct IORegistryPlane {
    const char* name;
};
extern const IORegistryPlane* const gIOServicePlane;
extern const IORegistryPlane* const gIOUSBPlane;

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry);

  public:
    // Copies `dictionary` (may be nullptr) into the properties.
    virtual bool init(OSDictionary* dictionary = nullptr);

    bool setProperty(const char* key, bool value);
    bool setProperty(const char* key, const char* text);
    bool setProperty(const char* key, unsigned long long number, unsigned number_of_bits);
    bool setProperty(const char* key, const void* bytes, unsigned length);
    void removeProperty(const char* key);
    // Properties may be read while another thread sets them; the readers answer copies.
    bool hasProperty(const char* key) const;
    std::optional<iokit::PropertyValue> getPropertyValue(const char* key) const;
    // Convenience readers; `fallback` when the property is absent or of another type.
    std::uint64_t getPropertyNumber(const char* key, std::uint64_t fallback = 0) const;
    std::string getPropertyText(const char* key, const std::string& fallback = {}) const;

    // The name given by setName, else the class name.
    const char* getName() const;
    void setName(const char* name);

    // Links below `parent` in `plane` (not the service plane, which attach builds), holding a reference on
    // the parent while linked. False when already linked in that plane.
    virtual bool attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    virtual void detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    // The parent in `plane` (the provider in the service plane), or nullptr.
    virtual IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const;
    // The children in `plane`, each with a reference the caller gives back.
    std::vector<iokit::OSRef<IORegistryEntry>> getChildEntries(const IORegistryPlane* plane) const;
    // A location text per plane ("" when none was set).
    void setLocation(const char* location, const IORegistryPlane* plane = nullptr);
    std::string getLocation(const IORegistryPlane* plane = nullptr) const;

  protected:
    // Drops the links of every plane that are left.
    void free() override;

  private:
    void addChild(const IORegistryPlane* plane, IORegistryEntry* child);
    void removeChild(const IORegistryPlane* plane, IORegistryEntry* child);

    mutable std::mutex property_mutex_;
    std::map<std::string, iokit::PropertyValue> properties_;
    std::string name_;
    mutable std::mutex plane_mutex_;
    std::map<const IORegistryPlane*, IORegistryEntry*> parents_;  // a reference is held on each
    std::map<const IORegistryPlane*, std::vector<IORegistryEntry*>> children_;
    std::map<const IORegistryPlane*, std::string> locations_;
};

// Walks a list of objects, each retained by the iterator until it ends.
class OSIterator : public OSObject {
    OSDeclareDefaultStructors(OSIterator);

  public:
    static OSIterator* withObjects(std::vector<iokit::OSRef<OSObject>> objects);
    // The next object (valid while the iterator lives), or nullptr at the end.
    OSObject* getNextObject();
    void reset();

  private:
    std::vector<iokit::OSRef<OSObject>> objects_;
    std::size_t next_ = 0;
};

inline constexpr unsigned long kIOPMPowerStateVersion1 = 1;
inline constexpr unsigned long kIOPMPowerOn = 2;
inline constexpr IOReturn IOPMAckImplied = 0;

struct IOPMPowerState {
    unsigned long version;
    unsigned long capabilityFlags;
    unsigned long outputPowerCharacter;
    unsigned long inputPowerRequirement;
    unsigned long staticPower;
    unsigned long unbudgetedPower;
    unsigned long powerToAttain;
    unsigned long timeToAttain;
    unsigned long settleUpTime;
    unsigned long timeToLower;
    unsigned long settleDownTime;
    unsigned long powerDomainBudget;
};

class IOService : public IORegistryEntry {
    OSDeclareDefaultStructors(IOService);

  public:
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);

    // Links this service below `provider` (holding a reference on it) and back.
    bool attach(IOService* provider);
    void detach(IOService* provider);
    IOService* getProvider() const;

    // A client opens and closes its provider; open fails while another client holds it.
    bool open(IOService* forClient, IOOptionBits options = 0);
    void close(IOService* forClient, IOOptionBits options = 0);
    bool isOpen(const IOService* forClient = nullptr) const;

    // A registered service can be found by matching until it is terminated.
    void registerService(IOOptionBits options = 0);
    bool isRegistered() const;

    // Makes the user client of one connection a client program opens (iokit/IOUserClient.h). The base makes
    // an object of the class named by the property "IOUserClientClass" (initWithTask, attach, start);
    // without that property it answers kIOReturnUnsupported.
    virtual IOReturn newUserClient(iokit_task* owningTask, void* securityID, UInt32 type,
                                   IOUserClient** handler);

    // A matching dictionary for the services of class `className` (or of a class derived from it).
    static OSDictionary* serviceMatching(const char* className);
    // The registered, active services that `matching` names (a class by "IOProviderClass" and, optionally,
    // property values that must be equal), in the order they registered; nullptr when none does. The
    // caller releases the iterator; it does not consume `matching`.
    static OSIterator* getMatchingServices(OSDictionary* matching);
    // Ends the service: it leaves matching, willTerminate runs, it is detached from its provider, and
    // didTerminate runs. Answers false when it was already terminated.
    virtual bool terminate(IOOptionBits options = 0);
    bool isInactive() const;
    virtual bool willTerminate(IOService* provider, IOOptionBits options);
    virtual bool didTerminate(IOService* provider, IOOptionBits options, bool* defer);
    IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const override;

    void PMinit();
    void PMstop();
    void joinPMtree(IOService* driver);
    IOReturn registerPowerDriver(IOService* controllingDriver, IOPMPowerState* powerStates,
                                 unsigned long numberOfStates);
    IOReturn changePowerStateTo(unsigned long ordinal);
    virtual IOReturn setPowerState(unsigned long powerStateOrdinal, IOService* whatDevice);
    // The state reached last (0 before any change).
    unsigned long getPowerState() const;
    bool inPowerTree() const;

  protected:
    // Drops the link to the provider if one is left.
    void free() override;

  private:
    mutable std::mutex service_mutex_;
    IOService* provider_ = nullptr;  // a reference is held while attached
    const IOService* open_client_ = nullptr;
    bool registered_ = false;
    bool inactive_ = false;
    bool pm_initialised_ = false;
    bool in_power_tree_ = false;
    IOService* power_driver_ = nullptr;
    std::vector<IOPMPowerState> power_states_;
    unsigned long power_state_ = 0;
};

namespace iokit {

// Called with each service as it is registered (after it can be matched), on the registering thread: the
// stand-in for the system's drivers that match on a newly published service. One hook per name (the disks,
// the audio outputs ...); an empty hook removes that name's.
void SetServiceRegisteredHook(std::string_view name, std::function<void(IOService*)> hook);

}  // namespace iokit
