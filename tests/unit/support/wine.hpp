// Whether the test runs as a Windows program under wine, for the few places where wine
// behaves unlike Windows and a test must skip that part with the reason.
#pragma once

namespace qiro::test {

bool running_under_wine();

}  // namespace qiro::test
