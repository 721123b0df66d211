# Types of quorvel._core, the compiled part of the package.
from typing import Any, Dict, Optional, Tuple

__version__: str
MIN_USABLE_SIZE: int

def detect(image: Any, bit_depth: Optional[int] = None, invert: bool = False, trace: bool = False
           ) -> Tuple[Tuple[int, int, int, int], Tuple[bool, bool, bool, bool], int, Optional[Dict[str, Any]]]: ...
def auto_crop(image: Any, width: Optional[int] = None, height: Optional[int] = None, bit_depth: int = 16
              ) -> Tuple[int, int, int, int]: ...
