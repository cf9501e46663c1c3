/*
 * Implements reference-counted objects, a registry of parent and child links in named planes, and
 * services matched by class and properties. OSMetaClass constructors enter each class into a
 * name-keyed registry used for allocation by name, and superclass links answer kind checks.
 * OSObject frees itself when its count falls to zero. IORegistryEntry keeps locked properties and
 * one parent per plane, holding a retain on each parent while keeping children as raw pointers.
 * IOService adds one retained provider, a single open client, termination, a power-state record,
 * and a catalogue of registered services that getMatchingServices searches. Hooks, releases and
 * setPowerState calls run after the caller's own lock is dropped.
 */
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "iokit/IOService.h"

namespace {

struct ClassRegistry {
    std::mutex mu;
    std::map<std::string, const OSMetaClass*> classes;
};

// Built on first use, so metaclass objects constructed during static initialisation of other files
// find it ready. It is never deleted, so it outlives static destruction.
ClassRegistry& Classes() {
    static ClassRegistry& registry = *new ClassRegistry;
    return registry;
}

}  // namespace

OSMetaClass::OSMetaClass(const char* class_name, const OSMetaClass* super_class, Allocator allocator)
    : name_(class_name), super_(super_class), allocator_(allocator) {
    ClassRegistry& r = Classes();
    std::lock_guard lock(r.mu);
    // A later metaclass with the same name replaces the earlier entry.
    r.classes[class_name] = this;
}

// Walks from this class up the superclass chain, so a class is a kind of itself. IOMedia's
// metaclass is a kind of IOService, IORegistryEntry and OSObject.
bool OSMetaClass::isKindOf(const OSMetaClass* other) const {
    for (const OSMetaClass* c = this; c != nullptr; c = c->super_) {
        if (c == other) {
            return true;
        }
    }
    return false;
}

OSObject* OSMetaClass::allocClassWithName(const char* name) {
    const OSMetaClass* meta = nullptr;
    {
        ClassRegistry& r = Classes();
        std::lock_guard lock(r.mu);
        const auto it = r.classes.find(name != nullptr ? name : "");
        if (it != r.classes.end()) {
            meta = it->second;
        }
    }
    // Yields nullptr for an unknown name, for a null name (read as empty), and for a class with no
    // allocator such as OSObject.
    return meta != nullptr && meta->allocator_ != nullptr ? meta->alloc() : nullptr;
}

const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, nullptr);

OSObject::OSObject() = default;
OSObject::~OSObject() = default;

const OSMetaClass* OSObject::getMetaClass() const {
    return &gMetaClass;
}

void OSObject::retain() const {
    retain_count_.fetch_add(1);
}

void OSObject::release() const {
    // Only the decrement that takes the count from 1 to 0 calls free(). Subclasses extend free()
    // to drop their own links before deletion.
    if (retain_count_.fetch_sub(1) == 1) {
        const_cast<OSObject*>(this)->free();
    }
}

bool OSObject::tryRetain() const {
    int count = retain_count_.load();
    // Succeeds only while the count is positive, so an object whose last reference is already gone
    // is never revived. A failed compare-exchange reloads count and the loop retries.
    while (count > 0) {
        if (retain_count_.compare_exchange_weak(count, count + 1)) {
            return true;
        }
    }
    return false;
}

int OSObject::getRetainCount() const {
    return retain_count_.load();
}

void OSObject::free() {
    delete this;
}

OSDefineMetaClassAndStructors(OSDictionary, OSObject);

// The capacity hint is ignored.
OSDictionary* OSDictionary::withCapacity(unsigned /*capacity*/) {
    return OSTypeAlloc(OSDictionary);
}

void OSDictionary::setValue(const char* key, iokit::PropertyValue value) {
    values_[key] = std::move(value);
}

const iokit::PropertyValue* OSDictionary::getValue(const char* key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

bool OSDictionary::removeValue(const char* key) {
    return values_.erase(key) > 0;
}

unsigned OSDictionary::getCount() const {
    return static_cast<unsigned>(values_.size());
}

namespace {
// Planes are told apart by address, never by name.
const IORegistryPlane kServicePlane{"IOService"};
const IORegistryPlane kUSBPlane{"IOUSB"};
}  // namespace

const IORegistryPlane* const gIOServicePlane = &kServicePlane;
const IORegistryPlane* const gIOUSBPlane = &kUSBPlane;

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject);

bool IORegistryEntry::attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
    // The service plane is refused because an IOService keeps its provider separately and
    // getParentEntry answers for that plane from it. Only one parent is allowed per plane. The
    // parent is retained under this entry's lock, and addChild takes the parent's lock only after
    // that lock is released.
    if (parent == nullptr || parent == this || plane == nullptr || plane == gIOServicePlane) {
        return false;
    }
    {
        std::lock_guard lock(plane_mutex_);
        if (parents_.count(plane) > 0) {
            return false;
        }
        parent->retain();
        parents_[plane] = parent;
    }
    parent->addChild(plane, this);
    return true;
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
    {
        std::lock_guard lock(plane_mutex_);
        const auto it = parents_.find(plane);
        // Only the recorded parent is detached; a mismatched pointer leaves the link in place.
        if (it == parents_.end() || it->second != parent) {
            return;
        }
        parents_.erase(it);
    }
    parent->removeChild(plane, this);
    parent->release();
}

IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane* plane) const {
    std::lock_guard lock(plane_mutex_);
    const auto it = parents_.find(plane);
    return it == parents_.end() ? nullptr : it->second;
}

std::vector<iokit::OSRef<IORegistryEntry>> IORegistryEntry::getChildEntries(
    const IORegistryPlane* plane) const {
    std::vector<iokit::OSRef<IORegistryEntry>> out;
    std::lock_guard lock(plane_mutex_);
    const auto it = children_.find(plane);
    if (it != children_.end()) {
        for (IORegistryEntry* child : it->second) {
            // Children are held as raw pointers, so any child whose count has already reached zero
            // is skipped. The returned references keep the rest alive.
            if (child->tryRetain()) {
                out.emplace_back(child);
            }
        }
    }
    return out;
}

void IORegistryEntry::setLocation(const char* location, const IORegistryPlane* plane) {
    std::lock_guard lock(plane_mutex_);
    locations_[plane] = location != nullptr ? location : "";
}

std::string IORegistryEntry::getLocation(const IORegistryPlane* plane) const {
    std::lock_guard lock(plane_mutex_);
    const auto it = locations_.find(plane);
    return it == locations_.end() ? std::string() : it->second;
}

void IORegistryEntry::addChild(const IORegistryPlane* plane, IORegistryEntry* child) {
    std::lock_guard lock(plane_mutex_);
    children_[plane].push_back(child);
}

void IORegistryEntry::removeChild(const IORegistryPlane* plane, IORegistryEntry* child) {
    std::lock_guard lock(plane_mutex_);
    std::vector<IORegistryEntry*>& list = children_[plane];
    std::erase(list, child);
}

void IORegistryEntry::free() {
    std::map<const IORegistryPlane*, IORegistryEntry*> parents;
    {
        std::lock_guard lock(plane_mutex_);
        // Swapping the map out under the lock lets each parent be unlinked and released without
        // this entry's lock held.
        parents.swap(parents_);
    }
    for (const auto& [plane, parent] : parents) {
        parent->removeChild(plane, this);
        parent->release();
    }
    OSObject::free();
}

OSDefineMetaClassAndStructors(OSIterator, OSObject);

OSIterator* OSIterator::withObjects(std::vector<iokit::OSRef<OSObject>> objects) {
    OSIterator* it = OSTypeAlloc(OSIterator);
    it->objects_ = std::move(objects);
    return it;
}

// The raw pointers stay valid while the iterator holds its references. Past the end it returns
// nullptr until reset.
OSObject* OSIterator::getNextObject() {
    return next_ < objects_.size() ? objects_[next_++].get() : nullptr;
}

void OSIterator::reset() {
    next_ = 0;
}

bool IORegistryEntry::init(OSDictionary* dictionary) {
    if (dictionary != nullptr) {
        std::lock_guard lock(property_mutex_);
        // Dictionary values overwrite properties with the same key; a null dictionary changes
        // nothing.
        for (const auto& [key, value] : dictionary->values()) {
            properties_[key] = value;
        }
    }
    return true;
}

bool IORegistryEntry::setProperty(const char* key, bool value) {
    std::lock_guard lock(property_mutex_);
    properties_[key] = value;
    return true;
}

bool IORegistryEntry::setProperty(const char* key, const char* text) {
    if (text == nullptr) {
        return false;
    }
    std::lock_guard lock(property_mutex_);
    properties_[key] = std::string(text);
    return true;
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long number, unsigned number_of_bits) {
    if (number_of_bits == 0 || number_of_bits > 64) {
        return false;
    }
    // The number is cut to its width, so 0x1FF with 8 bits is stored as 0xFF. A width of 64 is
    // handled on its own because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t mask =
        number_of_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << number_of_bits) - 1;
    std::lock_guard lock(property_mutex_);
    properties_[key] = iokit::OSNumberValue{number & mask, number_of_bits};
    return true;
}

bool IORegistryEntry::setProperty(const char* key, const void* bytes, unsigned length) {
    // A null pointer is accepted only with length 0, and then stores an empty byte vector.
    if (bytes == nullptr && length > 0) {
        return false;
    }
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    std::lock_guard lock(property_mutex_);
    properties_[key] = std::vector<std::uint8_t>(first, first + length);
    return true;
}

void IORegistryEntry::removeProperty(const char* key) {
    std::lock_guard lock(property_mutex_);
    properties_.erase(key);
}

bool IORegistryEntry::hasProperty(const char* key) const {
    std::lock_guard lock(property_mutex_);
    return properties_.count(key) > 0;
}

// A copy is returned, so the caller holds no lock while using it.
std::optional<iokit::PropertyValue> IORegistryEntry::getPropertyValue(const char* key) const {
    std::lock_guard lock(property_mutex_);
    const auto it = properties_.find(key);
    if (it == properties_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A missing key, or a value of another type such as text, gives fallback.
std::uint64_t IORegistryEntry::getPropertyNumber(const char* key, std::uint64_t fallback) const {
    const std::optional<iokit::PropertyValue> value = getPropertyValue(key);
    if (value) {
        if (const auto* number = std::get_if<iokit::OSNumberValue>(&*value)) {
            return number->value;
        }
    }
    return fallback;
}

std::string IORegistryEntry::getPropertyText(const char* key, const std::string& fallback) const {
    const std::optional<iokit::PropertyValue> value = getPropertyValue(key);
    if (value) {
        if (const auto* text = std::get_if<std::string>(&*value)) {
            return *text;
        }
    }
    return fallback;
}

const char* IORegistryEntry::getName() const {
    std::lock_guard lock(property_mutex_);
    // Falls back to the class name. The returned pointer into name_ is good only until setName
    // replaces it.
    return name_.empty() ? getMetaClass()->getClassName() : name_.c_str();
}

void IORegistryEntry::setName(const char* name) {
    std::lock_guard lock(property_mutex_);
    name_ = name != nullptr ? name : "";
}

namespace {

// The registered services, in the order they registered, for matching. A service leaves it when it is
// terminated or freed.
struct ServiceCatalogue {
    std::mutex mu;
    std::vector<IOService*> services;
};

ServiceCatalogue& Catalogue() {
    static ServiceCatalogue& catalogue = *new ServiceCatalogue;
    return catalogue;
}

std::mutex& RegisteredHookMutex() {
    static std::mutex& mu = *new std::mutex;
    return mu;
}

// The system's drivers that match on newly published services, by the name each one gave.
std::map<std::string, std::function<void(IOService*)>, std::less<>>& RegisteredHooks() {
    // std::less<> lets SetServiceRegisteredHook find a string_view key without building a string.
    static auto& hooks = *new std::map<std::string, std::function<void(IOService*)>, std::less<>>;
    return hooks;
}

// Erasing by pointer does nothing when the service is absent, so terminate and free may both call
// it.
void LeaveCatalogue(IOService* service) {
    ServiceCatalogue& c = Catalogue();
    std::lock_guard lock(c.mu);
    std::erase(c.services, service);
}

}  // namespace

OSDefineMetaClassAndStructors(IOService, IORegistryEntry);

OSDictionary* IOService::serviceMatching(const char* className) {
    OSDictionary* matching = OSDictionary::withCapacity(1);
    matching->setValue("IOProviderClass", std::string(className != nullptr ? className : ""));
    return matching;
}

// A service passes when its class or any superclass has the IOProviderClass name and every other
// key equals the service's property. With no class name entry, every service is a candidate.
OSIterator* IOService::getMatchingServices(OSDictionary* matching) {
    if (matching == nullptr) {
        return nullptr;
    }
    const iokit::PropertyValue* class_value = matching->getValue("IOProviderClass");
    const std::string* class_name = class_value != nullptr ? std::get_if<std::string>(class_value) : nullptr;
    std::vector<iokit::OSRef<OSObject>> found;
    {
        ServiceCatalogue& c = Catalogue();
        std::lock_guard lock(c.mu);
        for (IOService* service : c.services) {
            if (class_name != nullptr) {
                bool kind = false;
                for (const OSMetaClass* m = service->getMetaClass(); m != nullptr && !kind;
                     m = m->getSuperClass()) {
                    kind = *class_name == m->getClassName();
                }
                if (!kind) {
                    continue;
                }
            }
            bool equal = true;
            for (const auto& [key, value] : matching->values()) {
                if (key != "IOProviderClass") {
                    // A property the service lacks compares as an empty optional, which never
                    // equals a value, so that key fails.
                    equal = equal && service->getPropertyValue(key.c_str()) == value;
                }
            }
            // Inactive services are skipped, and tryRetain keeps the found ones alive past the
            // catalogue lock.
            if (equal && !service->isInactive() && service->tryRetain()) {
                found.emplace_back(service);
            }
        }
    }
    // No match gives nullptr rather than an empty iterator.
    if (found.empty()) {
        return nullptr;
    }
    return OSIterator::withObjects(std::move(found));
}

bool IOService::terminate(IOOptionBits options) {
    {
        std::lock_guard lock(service_mutex_);
        if (inactive_) {
            // Only the first call terminates; later calls return false.
            return false;
        }
        inactive_ = true;
    }
    LeaveCatalogue(this);
    IOService* provider = getProvider();
    if (provider != nullptr) {
        // The provider is retained across the callbacks because detach drops the retain the link
        // held.
        provider->retain();
    }
    willTerminate(provider, options);
    if (provider != nullptr) {
        detach(provider);
    }
    bool defer = false;
    didTerminate(provider, options, &defer);
    if (provider != nullptr) {
        provider->release();
    }
    return true;
}

bool IOService::isInactive() const {
    std::lock_guard lock(service_mutex_);
    return inactive_;
}

bool IOService::willTerminate(IOService* /*provider*/, IOOptionBits /*options*/) {
    return true;
}

bool IOService::didTerminate(IOService* /*provider*/, IOOptionBits /*options*/, bool* defer) {
    if (defer != nullptr) {
        *defer = false;
    }
    return true;
}

IORegistryEntry* IOService::getParentEntry(const IORegistryPlane* plane) const {
    if (plane == gIOServicePlane) {
        return getProvider();
    }
    return IORegistryEntry::getParentEntry(plane);
}

bool IOService::start(IOService* provider) {
    return provider != nullptr;
}

void IOService::stop(IOService* /*provider*/) {}

bool IOService::attach(IOService* provider) {
    // A service has one provider, retained for as long as it is attached; a second attach fails
    // until detach.
    if (provider == nullptr || provider == this) {
        return false;
    }
    std::lock_guard lock(service_mutex_);
    if (provider_ != nullptr) {
        return false;
    }
    provider->retain();
    provider_ = provider;
    return true;
}

void IOService::detach(IOService* provider) {
    IOService* old = nullptr;
    {
        std::lock_guard lock(service_mutex_);
        if (provider_ == nullptr || provider_ != provider) {
            return;
        }
        old = provider_;
        provider_ = nullptr;
    }
    old->release();
}

IOService* IOService::getProvider() const {
    std::lock_guard lock(service_mutex_);
    return provider_;
}

bool IOService::open(IOService* forClient, IOOptionBits /*options*/) {
    std::lock_guard lock(service_mutex_);
    // Open is exclusive to one client. The same client may open again, but there is no count, so
    // one close frees it.
    if (forClient == nullptr || (open_client_ != nullptr && open_client_ != forClient)) {
        return false;
    }
    open_client_ = forClient;
    return true;
}

void IOService::close(IOService* forClient, IOOptionBits /*options*/) {
    std::lock_guard lock(service_mutex_);
    if (open_client_ == forClient) {
        open_client_ = nullptr;
    }
}

bool IOService::isOpen(const IOService* forClient) const {
    std::lock_guard lock(service_mutex_);
    // A null client asks whether anyone holds the service open.
    return forClient == nullptr ? open_client_ != nullptr : open_client_ == forClient;
}

void IOService::registerService(IOOptionBits /*options*/) {
    {
        std::lock_guard lock(service_mutex_);
        // Registration happens once and never after terminate.
        if (registered_ || inactive_) {
            return;
        }
        registered_ = true;
    }
    {
        ServiceCatalogue& c = Catalogue();
        std::lock_guard lock(c.mu);
        // The service joins the catalogue before hooks run, so a hook's matching query can find
        // it.
        c.services.push_back(this);
    }
    // Hooks are copied under their mutex and called, in name order, after it is released, so a
    // hook may change the hook table itself.
    std::vector<std::function<void(IOService*)>> hooks;
    {
        std::lock_guard lock(RegisteredHookMutex());
        for (const auto& [name, hook] : RegisteredHooks()) {
            hooks.push_back(hook);
        }
    }
    for (const auto& hook : hooks) {
        hook(this);
    }
}

void iokit::SetServiceRegisteredHook(std::string_view name, std::function<void(IOService*)> hook) {
    std::lock_guard lock(RegisteredHookMutex());
    // An empty function removes the named hook.
    if (hook) {
        RegisteredHooks()[std::string(name)] = std::move(hook);
    } else if (const auto it = RegisteredHooks().find(name); it != RegisteredHooks().end()) {
        RegisteredHooks().erase(it);
    }
}

bool IOService::isRegistered() const {
    std::lock_guard lock(service_mutex_);
    return registered_;
}

void IOService::PMinit() {
    std::lock_guard lock(service_mutex_);
    pm_initialised_ = true;
}

void IOService::PMstop() {
    std::lock_guard lock(service_mutex_);
    pm_initialised_ = false;
    in_power_tree_ = false;
    power_driver_ = nullptr;
    power_states_.clear();
}

void IOService::joinPMtree(IOService* driver) {
    if (driver == nullptr) {
        return;
    }
    // Marks the driver passed in, not this service.
    std::lock_guard lock(driver->service_mutex_);
    driver->in_power_tree_ = true;
}

bool IOService::inPowerTree() const {
    std::lock_guard lock(service_mutex_);
    return in_power_tree_;
}

IOReturn IOService::registerPowerDriver(IOService* controllingDriver, IOPMPowerState* powerStates,
                                        unsigned long numberOfStates) {
    if (controllingDriver == nullptr || powerStates == nullptr || numberOfStates == 0) {
        return kIOReturnBadArgument;
    }
    std::lock_guard lock(service_mutex_);
    // PMinit must have run first. The states are copied, so the caller's array need not outlive
    // the call.
    if (!pm_initialised_) {
        return kIOReturnNotReady;
    }
    power_driver_ = controllingDriver;
    power_states_.assign(powerStates, powerStates + numberOfStates);
    return kIOReturnSuccess;
}

IOReturn IOService::changePowerStateTo(unsigned long ordinal) {
    IOService* driver = nullptr;
    {
        std::lock_guard lock(service_mutex_);
        if (power_driver_ == nullptr || ordinal >= power_states_.size()) {
            return kIOReturnBadArgument;
        }
        driver = power_driver_;
    }
    // The driver's answer runs without the service's lock, so it may call back into the service.
    if (driver->setPowerState(ordinal, this) == IOPMAckImplied) {
        // The recorded state changes only when the driver acknowledges at once; any other answer
        // still returns success with the state unchanged.
        std::lock_guard lock(service_mutex_);
        power_state_ = ordinal;
    }
    return kIOReturnSuccess;
}

IOReturn IOService::setPowerState(unsigned long /*powerStateOrdinal*/, IOService* /*whatDevice*/) {
    return IOPMAckImplied;
}

unsigned long IOService::getPowerState() const {
    std::lock_guard lock(service_mutex_);
    return power_state_;
}

void IOService::free() {
    // Leaving the catalogue first means matching never meets a freed service. The base class then
    // unlinks plane parents and deletes the object.
    LeaveCatalogue(this);
    IOService* provider = nullptr;
    {
        std::lock_guard lock(service_mutex_);
        provider = provider_;
        provider_ = nullptr;
    }
    if (provider != nullptr) {
        provider->release();
    }
    IORegistryEntry::free();
}
