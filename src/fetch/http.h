// HTTP(S) download of a package from a cloud URL into "/tmp/Program.bin".
#pragma once

// 0 when "/tmp/Program.bin" holds the package (downloaded now or already
// present), -1 when the download cannot be set up, 2 for a file too small to
// be a package, 4 for a failed transfer. Logs its own failures.
[[nodiscard]] int UPDATE_HttpLoadFile(const char* pszUrl);
