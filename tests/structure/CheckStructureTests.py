"""The structure check on small trees: each case plants one fault (or none) and expects the check to name it."""
import importlib.machinery
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "check-structure")
loader = importlib.machinery.SourceFileLoader("check_structure", SCRIPT)
spec = importlib.util.spec_from_loader("check_structure", loader)
check_structure = importlib.util.module_from_spec(spec)
loader.exec_module(check_structure)

# A tree in the house layout: platform, foundation, hub, two engines (b builds on a) and the recorder with three of
# its features (capture and speech are peers above core) under its umbrella library.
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
    "CorvaneRecorder/CMakeLists.txt":
        "sonavex_add_library(corvane_recorder SOURCES ${x} DEPS sonavex_b corvane_speech)\n"
        "add_executable(corvane-recorder Main.cpp)\ntarget_link_libraries(corvane-recorder PRIVATE corvane_recorder)\n",
    "CorvaneRecorder/core/CMakeLists.txt": "sonavex_add_library(corvane_core DEPS sonavex_foundation)\n",
    "CorvaneRecorder/core/Core.hpp": '#pragma once\n#include "Sonavex/foundation/Error.hpp"\n',
    "CorvaneRecorder/capture/CMakeLists.txt": "sonavex_add_library(corvane_capture DEPS corvane_core)\n",
    "CorvaneRecorder/capture/Capture.hpp": '#pragma once\n#include "CorvaneRecorder/core/Core.hpp"\n',
    "CorvaneRecorder/speech/CMakeLists.txt": "sonavex_add_library(corvane_speech DEPS corvane_core sonavex_b)\n",
    "CorvaneRecorder/speech/Speech.cpp": '#include "CorvaneRecorder/core/Core.hpp"\n#include "Sonavex/a/A.hpp"\n',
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
    ("recorder feature includes a feature above it",
     {"CorvaneRecorder/core/Core.cpp": '#include "CorvaneRecorder/speech/Speech.hpp"\n'},
     "the recorder's core must not include speech, a feature above it"),
    ("recorder feature includes a peer",
     {"CorvaneRecorder/speech/Speech.hpp": '#include "CorvaneRecorder/capture/Capture.hpp"\n',
      "CorvaneRecorder/speech/CMakeLists.txt": "sonavex_add_library(corvane_speech DEPS corvane_capture sonavex_b)\n"},
     "the recorder's speech must not include capture, a feature beside it"),
    ("recorder feature depends on a feature above it",
     {"CorvaneRecorder/core/CMakeLists.txt": "sonavex_add_library(corvane_core DEPS corvane_capture)\n",
      "CorvaneRecorder/capture/CMakeLists.txt": "sonavex_add_library(corvane_capture)\n"},
     "corvane_core depends on corvane_capture, a recorder feature above it"),
    ("recorder folder outside the order",
     {"CorvaneRecorder/extras/CMakeLists.txt": "sonavex_add_library(corvane_extras DEPS corvane_core)\n"},
     "corvane_extras is not in the recorder's order"),
    ("project header spelled with angle brackets",
     {"Sonavex/c/C.cpp": "#include <Sonavex/c/C.hpp>\n"}, 'includes <Sonavex/c/C.hpp>: spell a project header'),
    ("test includes a project header with angle brackets",
     {"tests/x/X.cpp": "#include <CorvaneRecorder/core/Core.hpp>\n"}, "includes <CorvaneRecorder/core/Core.hpp>"),
    ("project header spelled relative to its includer",
     {"Sonavex/a/b/B.cpp": '#include "../A.hpp"\n'}, 'includes "../A.hpp" relative to itself'),
    ("project header spelled as a sibling",
     {"CorvaneRecorder/speech/Speech.cpp": '#include "Speech.hpp"\n', "CorvaneRecorder/speech/Speech.hpp": ""},
     'includes "Speech.hpp" relative to itself'),
    ("dependency on a higher layer",
     {"Sonavex/hub/CMakeLists.txt": "sonavex_add_library(sonavex_hub DEPS sonavex_c)\n"},
     "depends on sonavex_c (engine), a higher layer"),
    # Spellings that must not slip past the layers.
    ("a '..' step into the recorder", {"Sonavex/c/C.cpp": '#include "Sonavex/../CorvaneRecorder/core/Core.hpp"\n'},
     "engine code must not include the recorder layer"),
    ("a '.' step into the hub", {"Sonavex/foundation/F.cpp": '#include "Sonavex/./hub/Repo.hpp"\n'},
     "foundation code must not include the hub layer"),
    ("a '.' step, spelled", {"Sonavex/hub/H.cpp": '#include "Sonavex/./hub/Repo.hpp"\n'},
     'spell a project header without ".", ".." or "//" steps, "Sonavex/hub/Repo.hpp"'),
    ("include under a source root that belongs to no library", {"Sonavex/c/C.cpp": '#include "Sonavex/nowhere/X.hpp"\n'},
     "includes Sonavex/nowhere/X.hpp, which belongs to no library"),
    ("a comment between include and header",
     {"Sonavex/c/C.cpp": '#include /* x */ "CorvaneRecorder/core/Core.hpp"\n'},
     "engine code must not include the recorder layer"),
    ("comment markers inside literals hide nothing",
     {"Sonavex/c/C.cpp": 'const char* open = "/*"; int n = 1\'000;\n#include "CorvaneRecorder/core/Core.hpp"\n'
                         'const char* close = "*/"; char q = \'"\';\n'},
     "engine code must not include the recorder layer"),
    ("commented-out includes are not includes",
     {"Sonavex/c/C.cpp": '// #include "CorvaneRecorder/core/Core.hpp"\n/* #include "Sonavex/a/A.hpp"\n'
                         '   #include <Sonavex/c/C.hpp> */\nauto r = R"x(/*)x"; // */\n#include "Sonavex/c/C.hpp"\n'},
     None),
    ("an included fragment (.inc)", {"Sonavex/hub/Table.inc": '#include "Sonavex/a/A.hpp"\n'},
     "hub code must not include the engine layer"),
    ("a link line to a higher layer",
     {"Sonavex/foundation/CMakeLists.txt":
          "sonavex_add_library(sonavex_foundation DEPS platform_system)\n"
          "target_link_libraries(sonavex_foundation PUBLIC sonavex_hub)\n"},
     "sonavex_foundation (foundation) depends on sonavex_hub (hub), a higher layer"),
    ("a link line elsewhere to a recorder feature above",
     {"CorvaneRecorder/CMakeLists.txt":
          "sonavex_add_library(corvane_recorder DEPS sonavex_b corvane_speech)\n"
          "target_link_libraries(corvane_core PRIVATE corvane_speech)\n"},
     "corvane_core depends on corvane_speech, a recorder feature above it"),
]


def write(root, files):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


class CheckStructureTests(unittest.TestCase):
    def test_cases(self):
        for name, changes, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write(root, {**BASE, **changes})
                errors = check_structure.check(root)
                if expected is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(expected in e for e in errors), errors)

    def test_spellings_planted_in_a_copy_of_this_tree(self):
        """The real tree passes, and each spelling planted in a copy of it fails where it stands."""
        repo = os.path.dirname(os.path.dirname(HERE))
        self.assertEqual(check_structure.check(repo), [])
        planted = {
            "Sonavex/foundation/PlantedDotDot.cpp": '#include "Sonavex/../CorvaneRecorder/core/Core.hpp"\n',
            "Sonavex/foundation/PlantedDot.cpp": '#include "Sonavex/./hub/DownloadError.hpp"\n',
            "Sonavex/foundation/PlantedComment.cpp": '#include /* x */ "Sonavex/hub/DownloadError.hpp"\n',
            "Sonavex/foundation/PlantedFragment.inc": '#include "Sonavex/hub/DownloadError.hpp"\n',
        }
        with tempfile.TemporaryDirectory() as root:
            for top in check_structure.SPELLING_ROOTS:
                for dirpath, _, files in os.walk(os.path.join(repo, top)):
                    copied = {os.path.relpath(os.path.join(dirpath, f), repo): None for f in files
                              if f == "CMakeLists.txt" or f.endswith(check_structure.SOURCE_SUFFIXES)}
                    for path in copied:
                        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                        shutil.copyfile(os.path.join(repo, path), os.path.join(root, path))
            write(root, planted)
            with open(os.path.join(root, "Sonavex/foundation/CMakeLists.txt"), "a", encoding="utf-8") as f:
                f.write("\ntarget_link_libraries(sonavex_foundation PRIVATE sonavex_hub)\n")
            errors = check_structure.check(root)
        expected = [
            "Sonavex/foundation/PlantedDotDot.cpp: includes CorvaneRecorder/core/Core.hpp: foundation code must not "
            "include the recorder layer",
            "Sonavex/foundation/PlantedDot.cpp: includes Sonavex/hub/DownloadError.hpp: foundation code must not include "
            "the hub layer",
            "Sonavex/foundation/PlantedComment.cpp: includes Sonavex/hub/DownloadError.hpp: foundation code must not "
            "include the hub layer",
            "Sonavex/foundation/PlantedFragment.inc: includes Sonavex/hub/DownloadError.hpp: foundation code must not "
            "include the hub layer",
            "sonavex_foundation (foundation) depends on sonavex_hub (hub), a higher layer",
        ]
        for fragment in expected:
            self.assertTrue(any(fragment in e for e in errors), (fragment, errors))


if __name__ == "__main__":
    unittest.main()
