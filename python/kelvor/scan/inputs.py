"""A run's inputs: the scan's base case with its fixed values and the run's own applied, the
texts of its input files (made from a template of the base case that each worker keeps), and
those texts laid out in the run's folder, the shared ones as links."""
from __future__ import annotations

import os
from pathlib import Path

from ..case import Case
from ..errors import KelvorError
from ..files import number_text
from ..locate import find_names_file
from ..names import load_names
from ..regime import final_regime
from ..schedule import LightSchedule
from .layout import SharedInputs, write_text
from .process import Surroundings
from .scratch import ScratchFolder

DEFAULT_SPECIES = ("MnPo", "Po")


class InputMaker:
    """What a worker keeps from run to run to make its runs' inputs: the base cases it read,
    its templates of the scan's case, the shared input files by folder and their inodes."""

    def __init__(self):
        self._base_cases: dict[str, Case] = {}
        self._templates: dict[tuple, CaseTemplate] = {}
        self._shared_inputs: dict[Path, SharedInputs] = {}
        self._inodes: dict[str, int] = {}

    def base_case(self, path: str, binary: str | None = None) -> Case:
        """The scan's base case, read once per worker, with the names of the scan's binary
        (found as kelvor.locate finds them for it; for the one it finds when None);
        Surroundings when the case or the names cannot be read here."""
        case = self._base_cases.get(path)
        if case is None:
            try:
                names = load_names(find_names_file(binary=binary))
                case = self._base_cases[path] = Case.from_dir(path, names=names)
            except (KelvorError, OSError) as e:
                raise Surroundings(f"the case {path} is not usable here: {e}") from None
        return case

    def template_for(self, desc: dict) -> CaseTemplate:
        """The worker's template of the scan's case, made at its first run."""
        key = template_key(desc)
        template = self._templates.get(key)
        if template is None:
            template = self._templates[key] = CaseTemplate(
                desc, self.base_case(desc["case"], desc.get("binary")))
        return template

    def template_of(self, desc: dict) -> CaseTemplate | None:
        """The template of the scan's case if a run has made it, else None."""
        return self._templates.get(template_key(desc))

    def run_inputs(self, desc: dict, inputs: dict) -> tuple[Case, float, dict]:
        """The run's case, its length in hours and the texts of its input files."""
        template = self.template_for(desc)
        case, hours, texts, changes = template.run_case(desc, inputs)
        if texts is None:
            return case, hours, case.input_texts(hours)
        texts = dict(texts)
        light = template.light_text(case, changes, hours)
        if light is not None:
            texts["LD.txt"] = light
        return case, hours, texts

    def case_for(self, desc: dict, inputs: dict) -> tuple[Case, float]:
        """The base case with the scan's fixed values and the run's own applied (a case of its
        own, which the caller may change)."""
        case, hours, _, _ = self.template_for(desc).run_case(desc, inputs)
        return case.copy(), hours

    def write_inputs(self, texts: dict, place: Path | ScratchFolder,
                     shared_dir: Path | None = None) -> None:
        """The run's input files into its emptied directory ``place``, the ones it shares with
        other runs as links to files in ``shared_dir`` (default: the scan's "inputs" folder,
        for a run in SCAN_DIR/runs/NNNNNN). LD.txt, which the simulator replaces by the light
        it applied, is written. A scratch folder's run folder takes the links to the scratch
        folder's own shared files; a link that its emptying kept (see
        ``ScratchFolder.clear_run``) stays when it is a link to this run's own shared file,
        and is removed otherwise."""
        scratch = place if isinstance(place, ScratchFolder) else None
        if scratch is not None:
            work, shared_dir = scratch.run, scratch.inputs
        else:
            work = place
            if shared_dir is None:
                shared_dir = work.parents[1] / "inputs"
        shared = self.shared_inputs(shared_dir)
        folder = str(work)
        if scratch is None:
            for name, text in texts.items():
                place_input(shared, name, text, f"{folder}/{name}")
            return
        kept = scratch.kept_links()
        links = {}
        for name, text in texts.items():
            target = f"{folder}/{name}"
            inode = kept.pop(name, None)
            if inode is not None:
                if inode == self.shared_inode(shared, text):
                    links[name] = inode
                    continue
                os.unlink(target)
            place_input(shared, name, text, target)
            inode = self.shared_inode(shared, text)
            if inode is not None:
                links[name] = inode
        for name in kept:  # kept for an input this run does not have
            os.unlink(f"{folder}/{name}")
        scratch.note_links(links)

    def shared_inputs(self, shared_dir: Path) -> SharedInputs:
        shared = self._shared_inputs.get(shared_dir)
        if shared is None:
            shared = self._shared_inputs[shared_dir] = SharedInputs(shared_dir)
        return shared

    def shared_inode(self, shared: SharedInputs, text: str) -> int | None:
        """The inode of the shared file of ``text`` (None when it has none): a run's input
        laid out as a link to it has that inode. Asked of the kernel once per file; a file of
        a worker's scratch folder, which only that worker writes, is never replaced."""
        source = shared.files.get(text)
        if source is None:
            return None
        inode = self._inodes.get(source)
        if inode is None:
            inode = self._inodes[source] = os.stat(source).st_ino
        return inode


def species_of(desc: dict) -> list[str]:
    return list(desc.get("outputs") or DEFAULT_SPECIES)


def place_input(shared: SharedInputs, name: str, text: str, target: str) -> None:
    if name == "LD.txt":
        write_text(target, text)
    else:
        shared.place(text, target)


# The kinds of a run's values that change an input file of its own (the others change only
# its light, or its length).
FILE_KINDS = ("param", "state", "setting")


class CaseTemplate:
    """The base case with the scan's fixed values applied, and the texts of its input files
    but the light's, made once per worker: a run whose own values change none of those
    files (a scan of the light, its schedule or the run's length) takes them as they are and
    makes only its light schedule. The text of that schedule is kept too when it is the
    base case's, and made in one join when it is the base case's at another level."""

    REMEMBERED_LENGTHS = 64  # run lengths whose light texts a template keeps

    def __init__(self, desc: dict, base: Case):
        case = base.copy()
        apply_values(case, desc.get("fixed", {}))
        case.set_outputs(species_of(desc))
        self.case = case
        self.texts = case.input_texts(float(desc["hours"]))
        self.texts.pop("LD.txt", None)
        self._light_texts: dict[float, str | None] = {}
        self._level_parts: dict[float, list[str]] = {}
        self._regimes: dict[tuple, object] = {}

    def run_case(self, desc: dict, inputs: dict) -> tuple[Case, float, dict | None, dict]:
        """The run's case, its length, the texts of its input files but LD.txt when they are
        the template's (None when the run's values change them), and all the values that
        apply to the run (the scan's fixed ones and the run's own)."""
        changes = {**desc.get("fixed", {}), **inputs}
        hours = float(changes.get("hours", desc["hours"]))
        if any(name.partition(".")[0] in FILE_KINDS for name in inputs):
            case = self.case.copy()
            apply_values(case, inputs)
            texts = None
        else:
            case = shallow_copy(self.case)  # shares all but the light, which it replaces
            texts = self.texts
        case.light = light_for(self.case, changes, hours)
        return case, hours, texts, changes

    def light_text(self, case: Case, changes: dict, hours: float) -> str | None:
        """The text of the run's LD.txt, as ``case.light_text(hours)`` makes it."""
        if case.light is self.case.light:
            return self._remembered(self._light_texts, hours, case.light_text)
        if rescales_base_light(changes) and self.case.light is not None:
            parts = self._remembered(self._level_parts, hours, self._level_text_parts)
            return number_text(float(changes["light"])).join(parts)
        return case.light_text(hours)

    def regime(self, light, end: float):
        """The light regime at ``end`` of a run in ``light`` (``light_regime``), remembered
        for the base case's schedule and for the ones ``light_for`` relit from it at a level
        above 0: whatever that level, those light and darken at the same times, and the
        regime depends on no more."""
        base = self.case.light
        if light is None or base is None:
            return light_regime(light, end)
        if light is base:
            key = (None, end)
        elif light.relit_from is not None and light.relit_from[0] is base:
            key = (light.relit_from[1], end)
        else:
            return light_regime(light, end)
        regime = self._regimes.get(key)
        if regime is None:
            regime = light_regime(light, end)
            if len(self._regimes) < self.REMEMBERED_LENGTHS:
                self._regimes[key] = regime
        return regime

    def _remembered(self, texts: dict, hours: float, make):
        text = texts.get(hours)
        if text is None:
            text = make(hours)
            if len(texts) < self.REMEMBERED_LENGTHS:
                texts[hours] = text
        return text

    def _level_text_parts(self, hours: float) -> list[str]:
        """The text of the base schedule rescaled (see ``light_for``) cut at each lit row's
        value: joined by the text of a level, they make the schedule at that level."""
        parts, piece = [], []
        for t, v, *_ in self.case.light.rows(hours):
            if v > 0:
                piece.append(number_text(t) + " ")
                parts.append("".join(piece))
                piece = ["\n"]
            else:
                piece.append(f"{number_text(t)} {number_text(0.0)}\n")
        parts.append("".join(piece))
        return parts


def shallow_copy(obj):
    """A copy of a plain object that shares its attributes' values: copy.copy's way
    through __reduce_ex__ costs several times more."""
    twin = object.__new__(type(obj))
    twin.__dict__.update(obj.__dict__)
    return twin


def template_key(desc: dict) -> tuple:
    return desc["case"], tuple(species_of(desc)), repr(sorted(desc.get("fixed", {}).items()))


def apply_values(case: Case, values: dict) -> None:
    """Set the parameters, initial states and settings that ``values`` names."""
    for name, value in values.items():
        kind, _, key = name.partition(".")
        if kind == "param":
            case.params[key] = float(value)
        elif kind == "state":
            case.states[key] = float(value)
        elif kind == "setting":
            case.settings[key] = value


def light_for(case: Case, changes: dict, hours: float):
    """The run's light schedule: a photoperiod description ("schedule"), a light cycle of
    length "ld.period" lit for the fraction "ld.fraction" of it, or darkness with one pulse
    ("pulse.start", "pulse.length", "pulse.strength"); "light" is the level of the lit hours,
    or alone rescales the base case's schedule."""
    level = changes.get("light")
    level = None if level is None else float(level)
    if "schedule" in changes:
        return LightSchedule.parse(str(changes["schedule"]), level if level is not None
                                   else case.light_level())
    if "ld.period" in changes:
        period = float(changes["ld.period"])
        lit = period * float(changes.get("ld.fraction", 0.5))
        if not (period > 0 and 0 < lit < period):
            raise ValueError(f"light cycle of {period:g} h lit for {lit:g} h")
        rows, t = [], 0.0
        while t < hours:
            rows += [(t, level if level is not None else case.light_level()), (t + lit, 0.0)]
            t += period
        return LightSchedule.from_rows(rows)
    if "pulse.start" in changes:
        start = float(changes["pulse.start"])
        length = float(changes.get("pulse.length", 1.0))
        strength = float(changes.get("pulse.strength", level if level is not None else 0.0))
        return LightSchedule.from_rows([(0.0, 0.0), (start, strength), (start + length, 0.0)])
    if level is not None and case.light is not None:
        return case.light.relit(level, hours)
    return case.light


def rescales_base_light(changes: dict) -> bool:
    """Whether ``light_for`` makes the run's light from the base case's schedule at the
    level "light" (its last choice)."""
    return changes.get("light") is not None and not any(
        name in changes for name in ("schedule", "ld.period", "pulse.start"))


def light_regime(light, end: float):
    """The light regime at ``end`` of a run in the schedule ``light`` (None: darkness)."""
    rows = light.rows(end) if light is not None else []
    return final_regime([(row[0], row[1]) for row in rows if len(row) > 1], end)
