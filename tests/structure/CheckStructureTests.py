"""The structure check on small trees: each case plants one fault (or none) and expects the check to name it."""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-structure")
loader = importlib.machinery.SourceFileLoader("check_structure", SCRIPT)
spec = importlib.util.spec_from_loader("check_structure", loader)
check_structure = importlib.util.module_from_spec(spec)
loader.exec_module(check_structure)

# A tree in the house layout: platform, foundation, hub, two engines (b builds on a) and the recorder.
BASE = {
    "Platform/system/CMakeLists.txt": "sonavex_add_library(platform_system)\n",
    "Platform/system/Env.hpp": "#pragma once\n",
    "Sonavex/foundation/CMakeLists.txt": "sonavex_add_library(sonavex_foundation\n  DEPS platform_system)\n",
    "Sonavex/foundation/Error.hpp": '#pragma once\n#include "Platform/system/Env.hpp"\n',
    "Sonavex/hub/CMakeLists.txt": "# the hub\nsonavex_add_library(sonavex_hub DEPS sonavex_foundation)\n",
    "Sonavex/hub/Repo.hpp": '#pragma once\n#include "Sonavex/foundation/Error.hpp"\n',
    "Sonavex/hub/names/ANames.hpp": '#pragma once\n#include "Sonavex/hub/Repo.hpp"\n',
    "Sonavex/a/CMakeLists.txt": "sonavex_add_library(sonavex_a DEPS sonavex_hub)\n",
    "Sonavex/a/A.hpp": '#pragma once\n#include "Sonavex/hub/names/ANames.hpp"\n',
    "Sonavex/a/b/CMakeLists.txt": "sonavex_add_library(sonavex_b DEPS sonavex_a)\n",
    "Sonavex/a/b/B.cpp": '#include "Sonavex/a/A.hpp"\n#include "Sonavex/foundation/Error.hpp"\n',
    "Sonavex/c/CMakeLists.txt": "sonavex_add_library(sonavex_c DEPS sonavex_foundation)\n",
    "Sonavex/c/C.hpp": "#pragma once\n",
    "CorvaneRecorder/CMakeLists.txt": "sonavex_add_library(corvane_recorder SOURCES ${x} DEPS sonavex_b)\n",
    "CorvaneRecorder/App.cpp": ('#include "Sonavex/a/b/B.hpp"\n#include "Sonavex/a/A.hpp"\n'
                                '#include <nlohmann/json.hpp>\n'),
    "Platform/text/Json.hpp": "#include <nlohmann/json.hpp>\n",
}

CASES = [
    # (name, files changed or added, expected fragment of the one error; None = clean)
    ("clean tree", {}, None),
    ("library cycle", {"Sonavex/foundation/CMakeLists.txt": "sonavex_add_library(sonavex_foundation DEPS sonavex_c)\n"},
     "library cycle"),
    ("platform includes the toolkit", {"Platform/system/Env.hpp": '#include "Sonavex/foundation/Error.hpp"\n'},
     "platform code must not include the foundation layer"),
    ("foundation includes the hub", {"Sonavex/foundation/Error.hpp": '#include "Sonavex/hub/Repo.hpp"\n'},
     "foundation code must not include the hub layer"),
    ("hub includes an engine", {"Sonavex/hub/names/ANames.hpp": '#include "Sonavex/a/A.hpp"\n'},
     "hub code must not include the engine layer"),
    ("toolkit includes the recorder", {"Sonavex/c/C.hpp": '#include "CorvaneRecorder/App.hpp"\n'},
     "engine code must not include the recorder layer"),
    ("engine includes an engine it does not depend on", {"Sonavex/c/C.cpp": '#include "Sonavex/a/A.hpp"\n'},
     "sonavex_c does not depend on sonavex_a"),
    ("header includes the full JSON header", {"Sonavex/c/C.hpp": "#include <nlohmann/json.hpp>\n"},
     "use <nlohmann/json_fwd.hpp>"),
    ("test header includes the JSON helper", {"tests/x/X.hpp": '#include "Platform/text/Json.hpp"\n'},
     "use <nlohmann/json_fwd.hpp>"),
    ("dependency on a higher layer",
     {"Sonavex/hub/CMakeLists.txt": "sonavex_add_library(sonavex_hub DEPS sonavex_c)\n"},
     "depends on sonavex_c (engine), a higher layer"),
]


class CheckStructureTests(unittest.TestCase):
    def test_cases(self):
        for name, changes, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in {**BASE, **changes}.items():
                    os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                        f.write(text)
                errors = check_structure.check(root)
                if expected is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(expected in e for e in errors), errors)


if __name__ == "__main__":
    unittest.main()
