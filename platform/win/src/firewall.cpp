/*
 * Implements the Windows Firewall COM objects over a FirewallModel's shared State:
 * CoCreateInstance builds a manager, open-port or authorized-application object, and the manager
 * leads through the local policy and current profile to collections that read and write the
 * State's ports and apps. Each FirewallModel pushes its State onto a process-wide stack; a manager
 * binds to the newest State when created and holds it by shared_ptr. The model's own methods seed
 * entries, turn the profile off or make upcoming profile requests fail, and report how often the
 * profile was requested and entries added.
 */
#include "win/firewall.h"

#include <algorithm>
#include <mutex>

#include "registry_internal.h"

namespace win {

// All objects created from one manager share this State; its mutex guards every field.
struct FirewallModel::State {
    std::mutex mutex;
    bool available = true;
    // How many upcoming get_CurrentProfile calls fail before one can succeed.
    int failuresLeft = 0;
    // Counts every get_CurrentProfile call, including failed ones.
    int profileRequests = 0;
    // Counts successful Add calls on either collection, replacements included; seeding through
    // AddApplication and AddPort does not count.
    int additions = 0;
    std::vector<AuthorizedApplication> apps;
    std::vector<OpenPort> ports;
};

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(2);             // ERROR_FILE_NOT_FOUND
constexpr HRESULT kServiceNotActive = HRESULT_FROM_WIN32(1062);  // ERROR_SERVICE_NOT_ACTIVE

using State = FirewallModel::State;

std::mutex& InstallMutex() {
    static std::mutex m;
    return m;
}

std::vector<std::shared_ptr<State>>& Installed() {
    static std::vector<std::shared_ptr<State>> stack;
    return stack;
}

// Newest installed State, or null when no FirewallModel exists.
std::shared_ptr<State> CurrentState() {
    std::lock_guard lock(InstallMutex());
    return Installed().empty() ? nullptr : Installed().back();
}

// Holds its own copy of an entry; setters change only that copy, and nothing reaches the State
// until OpenPortsObject::Add stores it.
class OpenPortObject final : public INetFwOpenPort {
  public:
    explicit OpenPortObject(FirewallModel::OpenPort entry = {}) : entry_(std::move(entry)) {}
    HRESULT put_Name(std::string_view name) override {
        entry_.name = std::string(name);
        return S_OK;
    }
    HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) override {
        // Only TCP and UDP are accepted; the stored protocol stays as it was on rejection.
        if (protocol != NET_FW_IP_PROTOCOL_TCP && protocol != NET_FW_IP_PROTOCOL_UDP) {
            return E_INVALIDARG;
        }
        entry_.protocol = protocol;
        return S_OK;
    }
    HRESULT put_Port(long port) override {
        // Valid port numbers run from 1 to 65535; anything else leaves the entry unchanged.
        if (port < 1 || port > 65535) {
            return E_INVALIDARG;
        }
        entry_.port = port;
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (enabled == nullptr) {
            return E_POINTER;
        }
        *enabled = entry_.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    const FirewallModel::OpenPort& entry() const { return entry_; }

  private:
    FirewallModel::OpenPort entry_;
};

// Same copy-until-Add scheme as OpenPortObject, for authorized programs.
class ApplicationObject final : public INetFwAuthorizedApplication {
  public:
    explicit ApplicationObject(FirewallModel::AuthorizedApplication entry = {}) : entry_(std::move(entry)) {}
    HRESULT put_Name(std::string_view name) override {
        entry_.name = std::string(name);
        return S_OK;
    }
    HRESULT put_ProcessImageFileName(std::string_view imagePath) override {
        if (imagePath.empty()) {
            return E_INVALIDARG;
        }
        entry_.imagePath = std::string(imagePath);
        return S_OK;
    }
    HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
        if (enabled == nullptr) {
            return E_POINTER;
        }
        *enabled = entry_.enabled ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    const FirewallModel::AuthorizedApplication& entry() const { return entry_; }

  private:
    FirewallModel::AuthorizedApplication entry_;
};

class OpenPortsObject final : public INetFwOpenPorts {
  public:
    explicit OpenPortsObject(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Only objects made in this file are accepted, and an entry needs a port and a name, so a
    // fresh object must have both set first. A matching port and protocol replaces the stored
    // entry: adding 80/TCP twice leaves one entry but counts two additions.
    HRESULT Add(const ComPtr<INetFwOpenPort>& port) override {
        const auto* object = dynamic_cast<const OpenPortObject*>(port.get());
        if (object == nullptr) {
            return E_INVALIDARG;
        }
        const auto& entry = object->entry();
        if (entry.port == 0 || entry.name.empty()) {
            return E_INVALIDARG;
        }
        std::lock_guard lock(state_->mutex);
        auto& ports = state_->ports;
        const auto it = std::find_if(ports.begin(), ports.end(), [&](const auto& p) {
            return p.port == entry.port && p.protocol == entry.protocol;
        });
        if (it != ports.end()) {
            *it = entry;
        } else {
            ports.push_back(entry);
        }
        ++state_->additions;
        return S_OK;
    }
    // Returns a new object holding a copy, so changing it does not change the State.
    HRESULT Item(long port, NET_FW_IP_PROTOCOL protocol, ComPtr<INetFwOpenPort>* found) override {
        if (found == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(state_->mutex);
        for (const auto& p : state_->ports) {
            if (p.port == port && p.protocol == protocol) {
                *found = std::make_shared<OpenPortObject>(p);
                return S_OK;
            }
        }
        return kNotFound;
    }

  private:
    std::shared_ptr<State> state_;
};

class ApplicationsObject final : public INetFwAuthorizedApplications {
  public:
    explicit ApplicationsObject(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Programs are matched by image path ignoring case, so "C:\App.exe" replaces "c:\app.exe".
    HRESULT Add(const ComPtr<INetFwAuthorizedApplication>& app) override {
        const auto* object = dynamic_cast<const ApplicationObject*>(app.get());
        if (object == nullptr) {
            return E_INVALIDARG;
        }
        const auto& entry = object->entry();
        if (entry.imagePath.empty() || entry.name.empty()) {
            return E_INVALIDARG;
        }
        std::lock_guard lock(state_->mutex);
        auto& apps = state_->apps;
        const auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) {
            return detail::EqualNoCase(a.imagePath, entry.imagePath);
        });
        if (it != apps.end()) {
            *it = entry;
        } else {
            apps.push_back(entry);
        }
        ++state_->additions;
        return S_OK;
    }
    HRESULT Item(std::string_view imagePath, ComPtr<INetFwAuthorizedApplication>* found) override {
        if (found == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(state_->mutex);
        for (const auto& a : state_->apps) {
            if (detail::EqualNoCase(a.imagePath, imagePath)) {
                *found = std::make_shared<ApplicationObject>(a);
                return S_OK;
            }
        }
        return kNotFound;
    }

  private:
    std::shared_ptr<State> state_;
};

class ProfileObject final : public INetFwProfile {
  public:
    explicit ProfileObject(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Each call returns a new collection object over the same State.
    HRESULT get_GloballyOpenPorts(ComPtr<INetFwOpenPorts>* ports) override {
        if (ports == nullptr) {
            return E_POINTER;
        }
        *ports = std::make_shared<OpenPortsObject>(state_);
        return S_OK;
    }
    HRESULT get_AuthorizedApplications(ComPtr<INetFwAuthorizedApplications>* apps) override {
        if (apps == nullptr) {
            return E_POINTER;
        }
        *apps = std::make_shared<ApplicationsObject>(state_);
        return S_OK;
    }

  private:
    std::shared_ptr<State> state_;
};

class PolicyObject final : public INetFwPolicy {
  public:
    explicit PolicyObject(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // An unavailable profile always fails; otherwise failuresLeft is spent first, so after
    // FailProfileRequests(2) the first two calls fail with kServiceNotActive and the third
    // succeeds.
    HRESULT get_CurrentProfile(ComPtr<INetFwProfile>* profile) override {
        if (profile == nullptr) {
            return E_POINTER;
        }
        std::lock_guard lock(state_->mutex);
        ++state_->profileRequests;
        if (!state_->available) {
            return kServiceNotActive;
        }
        if (state_->failuresLeft > 0) {
            --state_->failuresLeft;
            return kServiceNotActive;
        }
        *profile = std::make_shared<ProfileObject>(state_);
        return S_OK;
    }

  private:
    std::shared_ptr<State> state_;
};

class ManagerObject final : public INetFwMgr {
  public:
    explicit ManagerObject(std::shared_ptr<State> state) : state_(std::move(state)) {}
    HRESULT get_LocalPolicy(ComPtr<INetFwPolicy>* policy) override {
        if (policy == nullptr) {
            return E_POINTER;
        }
        *policy = std::make_shared<PolicyObject>(state_);
        return S_OK;
    }

  private:
    std::shared_ptr<State> state_;
};

// Checks run in order: null output, COM not initialized on the calling thread, wrong class, wrong
// interface. The output is reset before the COM check, so every later failure leaves it empty.
template <class Interface, class Make>
HRESULT Create(const CLSID& clsid, const CLSID& expectedClass, const IID& iid, const IID& expectedIid,
               ComPtr<Interface>* object, Make make) {
    if (object == nullptr) {
        return E_POINTER;
    }
    object->reset();
    if (ComInitCount() == 0) {
        return CO_E_NOTINITIALIZED;
    }
    if (!(clsid == expectedClass)) {
        return REGDB_E_CLASSNOTREG;
    }
    if (!(iid == expectedIid)) {
        return E_NOINTERFACE;
    }
    return make(*object);
}

}  // namespace

HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t, DWORD, const IID& iid,
                         ComPtr<INetFwMgr>* object) {
    return Create(clsid, CLSID_NetFwMgr, iid, IID_INetFwMgr, object, [](ComPtr<INetFwMgr>& out) {
        auto state = CurrentState();
        // With no FirewallModel alive, creation fails as if the class were not registered.
        if (!state) {
            return REGDB_E_CLASSNOTREG;
        }
        out = std::make_shared<ManagerObject>(std::move(state));
        return S_OK;
    });
}

HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t, DWORD, const IID& iid,
                         ComPtr<INetFwOpenPort>* object) {
    return Create(clsid, CLSID_NetFwOpenPort, iid, IID_INetFwOpenPort, object,
                  [](ComPtr<INetFwOpenPort>& out) {
                      // A fresh object starts from a default entry, which Add rejects until port
                      // and name are set.
                      out = std::make_shared<OpenPortObject>();
                      return S_OK;
                  });
}

HRESULT CoCreateInstance(const CLSID& clsid, std::nullptr_t, DWORD, const IID& iid,
                         ComPtr<INetFwAuthorizedApplication>* object) {
    return Create(clsid, CLSID_NetFwAuthorizedApplication, iid, IID_INetFwAuthorizedApplication, object,
                  [](ComPtr<INetFwAuthorizedApplication>& out) {
                      out = std::make_shared<ApplicationObject>();
                      return S_OK;
                  });
}

// The newest FirewallModel is the one later managers bind to; managers already created keep their
// own State.
FirewallModel::FirewallModel() : state_(std::make_shared<State>()) {
    std::lock_guard lock(InstallMutex());
    Installed().push_back(state_);
}

// Removing the State from the stack does not end it while a COM object still holds it.
FirewallModel::~FirewallModel() {
    std::lock_guard lock(InstallMutex());
    auto& stack = Installed();
    stack.erase(std::remove(stack.begin(), stack.end(), state_), stack.end());
}

void FirewallModel::SetProfileAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->available = available;
}

// Replaces the remaining count rather than adding to it.
void FirewallModel::FailProfileRequests(int count) {
    std::lock_guard lock(state_->mutex);
    state_->failuresLeft = count;
}

// Appended directly, without the replace-by-image-path step of Add and without counting an
// addition.
void FirewallModel::AddApplication(const AuthorizedApplication& app) {
    std::lock_guard lock(state_->mutex);
    state_->apps.push_back(app);
}

void FirewallModel::AddPort(const OpenPort& port) {
    std::lock_guard lock(state_->mutex);
    state_->ports.push_back(port);
}

// Changes the first entry whose image path matches ignoring case; returns false when none does.
bool FirewallModel::SetApplicationEnabled(std::string_view imagePath, bool enabled) {
    std::lock_guard lock(state_->mutex);
    for (auto& a : state_->apps) {
        if (detail::EqualNoCase(a.imagePath, imagePath)) {
            a.enabled = enabled;
            return true;
        }
    }
    return false;
}

// Returns a copy taken under the lock, so later changes do not show in it.
std::vector<FirewallModel::AuthorizedApplication> FirewallModel::Applications() const {
    std::lock_guard lock(state_->mutex);
    return state_->apps;
}

std::vector<FirewallModel::OpenPort> FirewallModel::Ports() const {
    std::lock_guard lock(state_->mutex);
    return state_->ports;
}

int FirewallModel::ProfileRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->profileRequests;
}

int FirewallModel::Additions() const {
    std::lock_guard lock(state_->mutex);
    return state_->additions;
}

}  // namespace win
