#pragma once
// Process logger and the assertion channel. An assertion is an ERROR-level log
// line with the tag "QEL][ASSERT_FAILURE"; execution always continues.
#include <cstdarg>
#include <cstdint>
#include <mutex>

namespace qel {

// Single level bits; a logger's mask is a set of them.
enum class ELogLevel : uint8_t {
    VERBOSE = 1,
    INFO = 2,
    WARNING = 4,
    ERROR = 8,
};
constexpr ELogLevel operator&(ELogLevel a, ELogLevel b) {
    return static_cast<ELogLevel>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
constexpr ELogLevel operator|(ELogLevel a, ELogLevel b) {
    return static_cast<ELogLevel>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

// The levels as the 8-bit values that log calls and masks take.
enum : uint8_t {
    LOG_VERBOSE = static_cast<uint8_t>(ELogLevel::VERBOSE),
    LOG_INFO = static_cast<uint8_t>(ELogLevel::INFO),
    LOG_WARNING = static_cast<uint8_t>(ELogLevel::WARNING),
    LOG_ERROR = static_cast<uint8_t>(ELogLevel::ERROR),
};

class Logger {
public:
    Logger() = default;
    virtual ~Logger() = default;
    virtual void log(uint8_t level, const char* tag, const char* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;

    uint8_t get_level_mask() const { return mMask; }
    void set_level_mask(uint8_t mask) { mMask = mask; }

protected:
    uint8_t mMask = LOG_WARNING | LOG_ERROR;
};

class ConsoleLogger : public Logger {
public:
    ~ConsoleLogger() override = default;
    void log(uint8_t level, const char* tag, const char* format, ...) override
        __attribute__((format(printf, 4, 5)));

private:
    std::mutex mMutex;
};

namespace log_globals {
Logger* get_logger();
void override_logger(Logger* logger);
void reset_logger();
uint8_t get_level_mask();
void set_level_mask(uint8_t mask);
}  // namespace log_globals

const char* log_level_name(uint8_t level);
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int console_vprintf(const char* format, va_list args);

inline constexpr const char* kAssertTag = "QEL][ASSERT_FAILURE";

}  // namespace qel

// Always compiled in; logs and goes on.
#define QEL_ASSERT(cond)                                                                          \
    do {                                                                                          \
        if (!(cond))                                                                              \
            ::qel::log_globals::get_logger()->log(::qel::LOG_ERROR, ::qel::kAssertTag,            \
                                                  "Assertion failed: %s", #cond);                 \
    } while (0)

// A fixed message (or a format with arguments) reported on the assertion channel.
#define QEL_ASSERT_MSG(...) ::qel::log_globals::get_logger()->log(::qel::LOG_ERROR, ::qel::kAssertTag, __VA_ARGS__)

#define QEL_LOG(level, tag, ...) ::qel::log_globals::get_logger()->log((level), (tag), __VA_ARGS__)
#define QEL_LOG_VERBOSE(tag, ...) QEL_LOG(::qel::LOG_VERBOSE, tag, __VA_ARGS__)
#define QEL_LOG_INFO(tag, ...) QEL_LOG(::qel::LOG_INFO, tag, __VA_ARGS__)
#define QEL_LOG_WARNING(tag, ...) QEL_LOG(::qel::LOG_WARNING, tag, __VA_ARGS__)
#define QEL_LOG_ERROR(tag, ...) QEL_LOG(::qel::LOG_ERROR, tag, __VA_ARGS__)
