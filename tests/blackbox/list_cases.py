"""Prints the id of every case of the given black-box test modules, one a
line (module.Class.test_name), as unittest finds them; CMake makes one CTest
entry of each, so a long file no longer bounds the suite's wall time."""
import sys
import unittest


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item.id()


def main(modules):
    loader = unittest.TestLoader()
    for module in modules:
        suite = loader.loadTestsFromName(module)
        if loader.errors:
            sys.exit(f"{module}: " + "\n".join(loader.errors))
        ids = list(cases(suite))
        if not ids:
            sys.exit(f"{module}: no cases found")
        print("\n".join(ids))


if __name__ == "__main__":
    main(sys.argv[1:])
