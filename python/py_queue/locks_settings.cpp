// Named leases and key-value settings. Neither is namespaced: every queue on the store shares them.
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {
namespace {

// Used when ttl_ms is omitted. The signature texts of acquire_lock and extend_lock repeat the
// number, so all three places change together.
constexpr std::int64_t kDefaultTtlMs = 30000;

// ttl_ms must stay at slot 2 both here and in kExtendLock, because positive_ttl reads that slot
// for either method. It is the only optional argument of the two.
const ParameterList kAcquireLock{"PyQueue", "acquire_lock", {"lock_name", "owner_id", "ttl_ms"}, 2};
const ParameterList kReleaseLock{"PyQueue", "release_lock", {"lock_name", "owner_id"}, 2};
const ParameterList kExtendLock{"PyQueue", "extend_lock", {"lock_name", "owner_id", "ttl_ms"}, 2};
const ParameterList kGetLockInfo{"PyQueue", "get_lock_info", {"lock_name"}, 1};
const ParameterList kGetSetting{"PyQueue", "get_setting", {"key"}, 1};
const ParameterList kSetSetting{"PyQueue", "set_setting", {"key", "value"}, 2};
// All three arguments are required, `expected` included: a caller who means "only if unset" has to
// pass None explicitly.
const ParameterList kSetSettingIf{"PyQueue", "set_setting_if", {"key", "expected", "value"}, 3};
const ParameterList kDeleteSetting{"PyQueue", "delete_setting", {"key"}, 1};

// Reads the lease time for acquire_lock and extend_lock from slot 2 of the frame. The smallest
// accepted value is 1 ms; 0 and negative values raise ValueError, so no such lease reaches the
// storage. There is no upper limit here.
std::int64_t positive_ttl(const Frame& f) {
    auto ttl_ms = f.get<std::int64_t>(2, kDefaultTtlMs);
    if (ttl_ms < 1) raise_value_error("ttl_ms must be positive");
    return ttl_ms;
}

MethodBlock<PyQueue> locks_settings_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kAcquireLock,
               "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\nAcquire a distributed lock. Returns "
               "True if acquired.",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.get<std::string>(0);
                   auto owner = f.get<std::string>(1);
                   auto ttl_ms = positive_ttl(f);
                   // The storage's answer is returned as it is, and this code neither waits nor
                   // retries. A caller that gets False has to decide whether to try again.
                   return unwrap(without_gil([&] { return q.storage.acquire_lock(name, owner, ttl_ms); }));
               });
    def_method(cls, kReleaseLock,
               "release_lock($self, lock_name, owner_id)\n--\n\nRelease a distributed lock. Returns True if released.",
               [](PyQueue& q, const Frame& f) {
                   // The owner id goes along with the name, so the same owner_id used to acquire
                   // the lock must be kept for releasing or extending it.
                   auto name = f.get<std::string>(0);
                   auto owner = f.get<std::string>(1);
                   return unwrap(without_gil([&] { return q.storage.release_lock(name, owner); }));
               });
    def_method(cls, kExtendLock,
               "extend_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\nExtend a lock's TTL. Returns True if "
               "extended.",
               [](PyQueue& q, const Frame& f) {
                   auto name = f.get<std::string>(0);
                   auto owner = f.get<std::string>(1);
                   auto ttl_ms = positive_ttl(f);
                   return unwrap(without_gil([&] { return q.storage.extend_lock(name, owner, ttl_ms); }));
               });
    def_method(cls, kGetLockInfo,
               "get_lock_info($self, lock_name)\n--\n\nGet info about a lock. Returns dict or None.",
               [](PyQueue& q, const Frame& f) -> pyb::object {
                   auto name = f.get<std::string>(0);
                   auto info = unwrap(without_gil([&] { return q.storage.get_lock_info(name); }));
                   // An absent lock is reported as None, not as an error. The lambda declares
                   // pyb::object as its return type because this branch and the dict below have
                   // different types.
                   if (!info) return pyb::none();
                   pyb::dict d;
                   d["lock_name"] = info->lock_name;
                   d["owner_id"] = info->owner_id;
                   // Both times are passed on unconverted. The dict is a snapshot: the lease may
                   // be extended, released or expire once the call has returned.
                   d["acquired_at"] = info->acquired_at;
                   d["expires_at"] = info->expires_at;
                   return d;
               });
    def_method(cls, kGetSetting,
               "get_setting($self, key)\n--\n\nGet a setting's value, or None when the key is unset.",
               [](PyQueue& q, const Frame& f) {
                   auto key = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.get_setting(key); }));
               });
    def_method(cls, kSetSetting,
               "set_setting($self, key, value)\n--\n\nSet a dashboard setting (insert or update).",
               [](PyQueue& q, const Frame& f) {
                   auto key = f.get<std::string>(0);
                   auto value = f.get<std::string>(1);
                   // There is no value to hand back; unwrap is still called so that a failed write
                   // doesn't pass unnoticed.
                   unwrap(without_gil([&] { return q.storage.set_setting(key, value); }));
               });
    def_method(cls, kSetSettingIf,
               "set_setting_if($self, key, expected, value)\n--\n\nWrite the value only if the key still holds "
               "`expected` (None: only if the key is unset).\nReturns True when written; False means another writer "
               "got there first,\nso a read-modify-write caller re-reads and retries.",
               [](PyQueue& q, const Frame& f) {
                   auto key = f.get<std::string>(0);
                   // None and an empty string are different expectations: the first asks for an
                   // unset key, the second for a key that holds empty text.
                   auto expected = f.opt<std::string>(1);
                   auto value = f.get<std::string>(2);
                   // The comparison and the write go to the storage as one call, not as a get
                   // followed by a set here. Say two callers both read "5" and send "6" with
                   // expected "5": once the first has written, the key holds "6", so the second
                   // gets False and must read again.
                   return unwrap(without_gil([&] { return q.storage.set_setting_if(key, expected, value); }));
               });
    def_method(cls, kDeleteSetting,
               "delete_setting($self, key)\n--\n\nDelete a setting. Returns True when the key existed.",
               [](PyQueue& q, const Frame& f) {
                   auto key = f.get<std::string>(0);
                   return unwrap(without_gil([&] { return q.storage.delete_setting(key); }));
               });
    def_noargs(cls, "list_settings", "list_settings($self)\n--\n\nEvery setting, as a dict from key to value.",
               [](PyQueue& q) {
                   auto all = unwrap(without_gil([&] { return q.storage.list_settings(); }));
                   pyb::dict out;
                   // The dict is built fresh on each call, so changing it in Python does not alter
                   // the stored settings.
                   for (const auto& [key, value] : all) out[pyb::str(key)] = value;
                   return out;
               });
});

}  // namespace
}  // namespace kestro::py
