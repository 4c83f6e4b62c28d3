"""KorLink inside PyVISA: Korvane instruments as PyVISA resources.

    import pyvisa

    rm = pyvisa.ResourceManager("@korlink")        # the probe file korvane.prb
    # or pyvisa.ResourceManager("lab.prb@korlink") for another probe file
    print(rm.list_resources())  # ('KORLINK::NIL:QM001003:SIMULATE:TALVENOR::INSTR', ...)
    inst = rm.open_resource("KORLINK::NIL:QM001003:SIMULATE:TALVENOR::INSTR",
                            read_termination="\\r", write_termination="")
    print(inst.query("?"))                         # QM001003

PyVISA finds this backend by its name (a package pyvisa_korlink); the
package korlink does the talking and needs no PyVISA itself.
"""

from .highlevel import KorLinkVisaLibrary
from .names import link_name, resource_name

WRAPPER_CLASS = KorLinkVisaLibrary

__all__ = ["KorLinkVisaLibrary", "WRAPPER_CLASS", "link_name", "resource_name"]
