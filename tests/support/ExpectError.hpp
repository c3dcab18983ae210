#pragma once
// Checks that a call throws an error of one type, and what it says:
//
//   expectError<ASRError>([&] { engine.transcribe(tooShort, state); }, ASRError::Kind::invalidAudioData);
//   expectError<ASRError>([&] { ... }, ASRError::Kind::processingFailed, "ASR processing failed: ...");
//   expectErrorDescription<DiarizerTimelineError>([&] { ... }, "The number of ... (4).");
//   if (auto e = caughtError<DiarizerTimelineError>([&] { ... })) {
//       EXPECT_EQ(e->first(), 5);
//   }
//
// A call that returns, or throws something else, is a failure reported at the caller's line.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <typeinfo>

namespace sonavex::testing {

namespace detail {
inline std::string whatOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "(not a std::exception)";
}
}  // namespace detail

// The error of type E the call throws; nothing (and a failure) when it returns or throws another type.
template <class E, class F>
std::optional<E> caughtError(F&& call, std::source_location where = std::source_location::current()) {
    try {
        call();
    } catch (const E& e) {
        return e;
    } catch (...) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
            << "threw another error than " << typeid(E).name() << ": " << detail::whatOf(std::current_exception());
        return std::nullopt;
    }
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "threw nothing";
    return std::nullopt;
}

template <class E, class F, class Kind>
void expectError(F&& call, Kind kind, std::source_location where = std::source_location::current()) {
    if (auto e = caughtError<E>(std::forward<F>(call), where)) {
        if (e->kind() != kind)
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "another kind of error: " << e->what();
    }
}

template <class E, class F, class Kind>
void expectError(F&& call, Kind kind, std::string_view description,
                 std::source_location where = std::source_location::current()) {
    if (auto e = caughtError<E>(std::forward<F>(call), where)) {
        if (e->kind() != kind)
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "another kind of error: " << e->what();
        if (e->description() != description)
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "description\n  actual: " << e->description() << "\nexpected: " << description;
    }
}

template <class E, class F>
void expectErrorDescription(F&& call, std::string_view description,
                            std::source_location where = std::source_location::current()) {
    if (auto e = caughtError<E>(std::forward<F>(call), where)) {
        if (e->description() != description)
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "description\n  actual: " << e->description() << "\nexpected: " << description;
    }
}

}  // namespace sonavex::testing
