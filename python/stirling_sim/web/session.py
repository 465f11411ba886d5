"""One open page: the deck it is editing, its operating point, its sweep and
its baseline, and the runs it has asked for.

Every method is called on the server's event loop, and only there is the
session's state changed. Runs go to worker threads (``Workers``) with the
decks they need, which are immutable, and their results come back to the
loop. The page hears of everything through ``send``, one JSON-ready dict at
a time, so a failure of any run reaches the page as a message.

A page holds at most one running simulation of each kind of work: its
operating point, its sweep (with brake power) and its downloads. Each runs
with a stop flag (``simulate``'s and ``brake``'s cancel flag, which stops a
run within moments) that is raised when the page closes.

Operating points follow edits: while one is being simulated, newer
requests replace each other and only the latest runs next; one that takes
longer than a moment (a slow speed) is cancelled for it. A sweep reports
each speed as it finishes; a new sweep, a new deck or closing the page
cancels the one running, and the new one starts once it has stopped.
Downloads take turns: one waits for the page's download before it, and one
whose request was abandoned (its client gone) is stopped, or never starts.

Between pages, an operating point goes to a thread at once, while sweeps,
brake power and downloads wait for a turn at long work, given to the pages
in rotation (``Workers``); a page whose sweep waits hears so ("waiting").
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import itertools
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import Any, AsyncIterator, Awaitable, Callable, TypeVar

from ..model.brake import brake, default_speeds
from ..files.deck import Deck
from ..model.losses import Losses, LossesError
from ..model.run import Run
from ..model.simulation import cpu_count, simulate, simulate_many
from ..model.workers import Cancelled
from ..text import RPM_PER_HZ, deck_value_text
from . import views
from .edits import EditRefused, apply_edit, checked_speed

__all__ = ["Baseline", "DownloadAbandoned", "Session", "SweepCancelled", "Workers"]

T = TypeVar("T")
Send = Callable[[dict[str, Any]], None]

# The page's first operating point: 2500 rpm.
DEFAULT_SPEED_HZ = 41.67
# An operating point still running this long after a newer one was asked for is cancelled (s).
SUPERSEDE_AFTER_S = 0.3


class SweepCancelled(Exception):
    """A sweep stopped because the page asked for another, a new deck came, or the page went away."""


class DownloadAbandoned(Cancelled):
    """A download stopped, or never started, because its client went away or its page closed."""


class Workers:
    """The threads that run simulations and draw figures, shared by every page.

    Two kinds of work. A page's operating point, which a person waits for
    after each edit, goes to a thread at once (``run``). A sweep, brake
    power or a download, which takes seconds and keeps the processors busy
    (a sweep runs on every CPU), waits for one of ``long_turns`` turns
    (``run_long``), and the turns go to the pages in rotation: a page that
    asks for more waits while another page's first goes ahead. However
    many pages sweep, then, threads are left for operating points, and the
    sweeps do not share the processors so thinly that a new page's first
    point waits behind them.

    ``busy`` counts the calls on threads not yet returned, so that the
    server can tell, when it stops, whether a simulation is still running.
    """

    def __init__(self, threads: int = 8, long_turns: int | None = None) -> None:
        self.pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="stirling-serve")
        # As many long runs at once as there are CPUs (each uses all of them), and one thread kept for points.
        self.long_turns = max(1, min(cpu_count(), threads - 1)) if long_turns is None else long_turns
        self._busy = 0
        self._lock = threading.Lock()
        self._long_running = 0
        # Each page's long work waiting for a turn, as (the order it came in, its turn).
        self._waiting: dict[str, collections.deque[tuple[int, asyncio.Future[None]]]] = {}
        self._came = itertools.count()
        # The number of the last turn each page was given (0: none yet), and of the last turn given.
        self._served: dict[str, int] = {}
        self._turns_given = 0

    @property
    def busy(self) -> int:
        with self._lock:
            return self._busy

    @property
    def waiting(self) -> int:
        """The long runs waiting for a turn."""
        return sum(1 for queue in self._waiting.values() for _, turn in queue if not turn.done())

    async def run(self, function: Callable[..., T], *args: Any) -> T:
        """``function(*args)`` on a thread now: an operating point."""

        def counted() -> T:
            with self._lock:
                self._busy += 1
            try:
                return function(*args)
            finally:
                with self._lock:
                    self._busy -= 1

        return await asyncio.get_running_loop().run_in_executor(self.pool, counted)

    async def run_long(
        self, owner: str, function: Callable[..., T], *args: Any, waiting: Callable[[], None] | None = None
    ) -> T:
        """``function(*args)`` on a thread once ``owner`` (a page) has its turn;
        ``waiting()`` is called first when no turn is free at once. Raises
        Cancelled, without running it, when the page is forgotten
        (``forget``) or the workers shut down meanwhile."""
        turn: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self._waiting.setdefault(owner, collections.deque()).append((next(self._came), turn))
        self._give_turns()
        if not turn.done() and waiting is not None:
            waiting()
        try:
            await turn
        except asyncio.CancelledError:
            if turn.done() and not turn.cancelled() and turn.exception() is None:
                self._turn_ended()  # given the turn as its task was cancelled: the turn goes on to the next
            raise
        try:
            return await self.run(function, *args)
        finally:
            self._turn_ended()

    def _turn_ended(self) -> None:
        self._long_running -= 1
        self._give_turns()

    def _give_turns(self) -> None:
        """Free turns to the waiting work: first to the page whose last turn
        is the oldest (a page that has had none first of all), and among
        those to the work that has waited longest."""
        while self._long_running < self.long_turns and self._waiting:
            owner = min(self._waiting, key=lambda o: (self._served.get(o, 0), self._waiting[o][0][0]))
            queue = self._waiting[owner]
            _, turn = queue.popleft()
            if not queue:
                del self._waiting[owner]
            if turn.done():  # its task was cancelled while it waited
                continue
            self._turns_given += 1
            self._served[owner] = self._turns_given
            self._long_running += 1
            turn.set_result(None)

    def forget(self, owner: str) -> None:
        """The page has closed: its long work still waiting never runs."""
        self._served.pop(owner, None)
        for _, turn in self._waiting.pop(owner, ()):
            if not turn.done():
                turn.set_exception(Cancelled("the page was closed"))

    def shutdown(self) -> None:
        for owner in list(self._waiting):
            self.forget(owner)
        self.pool.shutdown(wait=False, cancel_futures=True)


@dataclass
class SweepJob:
    """A sweep being run for a page: cancelled by setting ``cancelled``."""

    number: int
    cancelled: threading.Event = field(default_factory=threading.Event)
    speeds_done: int = 0


@dataclass
class Baseline:
    """The design kept for comparison: its deck, and its sweep once run."""

    deck: Deck
    sweep: Run | None = None
    points: dict[float, Run] = field(default_factory=dict)


@dataclass
class PointRequest:
    deck: Deck
    version: int
    speed: float
    number: int
    cancel: threading.Event = field(default_factory=threading.Event)
    started: float = 0.0  # time.monotonic() when it began to run


def simulate_point(deck: Deck, speed: float, cancel: threading.Event | None = None) -> Run:
    """One operating point, simulated alone on one thread."""
    return simulate(deck, speeds=[speed], threads=1, cancel=cancel)


def simulate_points(decks: list[Deck], speed: float, cancel: threading.Event | None = None) -> list[Run]:
    """Each deck's operating point at ``speed``, all in one ``simulate_many``
    call on one thread (the decks share the model's stepping loop), each Run
    what ``simulate_point`` gives for its deck alone. The first deck that
    cannot run raises what ``simulate`` raises for it."""
    runs = simulate_many([(deck, [speed]) for deck in decks], threads=1, cancel=cancel)
    for run in runs:
        if isinstance(run, Exception):
            raise run
    return runs  # type: ignore[return-value]


class Session:
    """The state of one page, and the runs it asks for."""

    def __init__(self, ident: str, deck: Deck, workers: Workers, send: Send) -> None:
        self.ident = ident
        self.deck = deck
        self.opened = deck  # the deck as opened, before any edit: downloads of another are "-edited"
        self.version = 1
        self.speed = DEFAULT_SPEED_HZ
        self.workers = workers
        self._send = send
        self.closed = False
        self.baseline: Baseline | None = None
        self.sweep_run: Run | None = None  # the last finished sweep (of self.deck or an older deck)
        self.sweep_version = 0
        self.point_run: Run | None = None  # the last operating point shown
        self.sweep_job: SweepJob | None = None
        self._jobs = itertools.count(1)
        self._points = itertools.count(1)
        self._wanted: PointRequest | None = None
        self._running: PointRequest | None = None
        self._point_busy = False
        self.last_sweep_end: float | None = None
        self.losses: Losses | None = None
        self.losses_name = ""
        self.brake_table: Any = None  # brake()'s table of sweep_run's deck with self.losses
        # The deck and losses brake() refused (a LossesError), with the page's message.
        self.losses_refusal: tuple[Deck, Losses, str] | None = None
        self._sweep_task: asyncio.Task[None] | None = None
        # Downloads run one at a time; the stop flags of those asked for, and the one running.
        self._download_turns = asyncio.Lock()
        self._download_flags: set[threading.Event] = set()
        self._download_stop: threading.Event | None = None

    # -- talking to the page ---------------------------------------------------

    def send(self, message: dict[str, Any]) -> None:
        if not self.closed:
            self._send(message)

    def error(self, message: str, about: str = "") -> None:
        self.send({"type": "error", "about": about, "message": message})

    def hello(self) -> None:
        """What a new page is sent first: its session and deck; then its first operating point."""
        self.send({"type": "session", "session": self.ident, "words": views.page_words()})
        self.send_deck()
        self.request_point(self.speed)

    def send_deck(self) -> None:
        self.send({"type": "deck", "deck": views.deck_view(self.deck, self.version)})

    def close(self) -> None:
        """The page is gone: its operating point, sweep and downloads are
        cancelled and nothing more is sent."""
        self.closed = True
        if self.sweep_job is not None:
            self.sweep_job.cancelled.set()
        if self._running is not None:
            self._running.cancel.set()
        self._wanted = None
        for stop in self._download_flags:
            stop.set()
        self.workers.forget(self.ident)

    async def run_long(self, function: Callable[..., T], *args: Any, waiting: Callable[[], None] | None = None) -> T:
        """``function(*args)`` on a worker thread at this page's turn for long
        work (a sweep, brake power, a download: see ``Workers``)."""
        return await self.workers.run_long(self.ident, function, *args, waiting=waiting)

    # -- the deck ------------------------------------------------------------------

    def edit(self, name: Any, text: Any) -> None:
        """One value typed into the page: accepted (and the operating point
        follows) or refused with the deck's own message beside the field."""
        try:
            deck = apply_edit(self.deck, name, text)
        except EditRefused as refused:
            self.send({"type": "edit", "name": refused.field, "ok": False, "text": refused.text, "message": str(refused)})
            return
        changed = deck != self.deck
        self.deck = deck
        if changed:
            self.version += 1
        value = deck[name]
        self.send(
            {
                "type": "edit",
                "name": name,
                "ok": True,
                "value": views.finite(value),
                "text": deck_value_text(value),
                "version": self.version,
            }
        )
        self.request_point(self.speed)

    def load(self, deck: Deck) -> None:
        """A deck opened from disk replaces the one being edited."""
        self.deck = deck
        self.opened = deck
        self.version += 1
        if self.sweep_job is not None:
            self.sweep_job.cancelled.set()
        self.send_deck()
        self.request_point(self.speed)

    def load_losses(self, name: str, losses: Losses) -> None:
        """A losses file opened on the page: brake power joins the sweep, which runs now."""
        self.losses = losses
        self.losses_name = name
        self.brake_table = None
        self.send({"type": "losses", "name": name})
        self.start_sweep()

    def keep_baseline(self, keep: bool) -> None:
        """Keeps the current design as the baseline (or forgets it), with its
        sweep when the last sweep is of this very deck."""
        if not keep:
            self.baseline = None
        else:
            sweep = self.sweep_run if self.sweep_run is not None and self.sweep_run.deck == self.deck else None
            self.baseline = Baseline(self.deck, sweep)
            if self.point_run is not None and self.point_run.deck == self.deck:
                self.baseline.points[float(self.point_run.speeds[0])] = self.point_run
        self.send({"type": "baseline", "kept": self.baseline is not None, "name": self.deck.name})
        self.request_point(self.speed)
        if self.baseline is None or self.baseline.sweep is not None:
            self.send_sweep()

    # -- one operating point -----------------------------------------------------

    def request_point(self, speed: Any) -> None:
        """Simulates the operating point at ``speed`` (Hz) for the current
        deck; while one runs, the newest request waits and older ones drop."""
        try:
            hz = checked_speed(speed)
        except EditRefused as refused:
            self.send({"type": "speed", "ok": False, "text": refused.text, "message": str(refused)})
            return
        self.speed = hz
        self.send({"type": "speed", "ok": True, "speed_hz": hz, "rpm": hz * RPM_PER_HZ})
        self._wanted = PointRequest(self.deck, self.version, hz, next(self._points))
        running = self._running
        if running is not None:
            # A quick point finishes (the figures keep following a slider);
            # a slow one gives way to the newest request.
            delay = max(0.0, running.started + SUPERSEDE_AFTER_S - time.monotonic())
            asyncio.get_running_loop().call_later(delay, self._supersede, running)
        if not self._point_busy:
            asyncio.get_running_loop().create_task(self._run_points())

    def _supersede(self, request: PointRequest) -> None:
        if self._running is request and self._wanted is not None:
            request.cancel.set()

    async def _run_points(self) -> None:
        self._point_busy = True
        try:
            while self._wanted is not None and not self.closed:
                want, self._wanted = self._wanted, None
                self._running = want
                want.started = time.monotonic()
                try:
                    await self._run_point(want)
                except Cancelled:
                    pass  # a newer request replaced it
                except Exception as error:  # every failure reaches the page
                    self.error(f"the operating point at {want.speed:g} Hz could not be simulated: {error}", "point")
        finally:
            self._running = None
            self._point_busy = False

    async def _run_point(self, want: PointRequest) -> None:
        started = time.perf_counter()
        baseline = self.baseline
        cached = baseline.points.get(want.speed) if baseline is not None else None
        baseline_deck = baseline.deck if baseline is not None else None

        def work() -> tuple[Run, Run | None, dict[str, Any]]:
            base = cached
            if baseline_deck is not None and base is None and baseline_deck != want.deck:
                # The point and the baseline's at its speed, together.
                run, base = simulate_points([want.deck, baseline_deck], want.speed, want.cancel)
            else:
                run = simulate_point(want.deck, want.speed, want.cancel)
                if baseline_deck is not None and base is None:
                    base = run
            units = views.point_units(run, want.speed)
            view = views.point_view(run, want.speed, units)
            if base is not None:
                view["baseline"] = views.point_view(base, want.speed, units)
                view["baseline"]["name"] = base.deck.name
            return run, base, view

        run, base, view = await self.workers.run(work)
        if baseline is not None and base is not None and baseline is self.baseline:
            baseline.points[want.speed] = base
        self.point_run = run
        view.update(
            {
                "type": "point",
                "number": want.number,
                "version": want.version,
                "differences": views.differences(baseline.deck, want.deck) if baseline is not None else None,
                "seconds": time.perf_counter() - started,
            }
        )
        self.send(view)

    # -- downloads -------------------------------------------------------------------

    @contextlib.asynccontextmanager
    async def download_turn(self, stop: threading.Event) -> AsyncIterator[None]:
        """The page's turn to make one download: waits for the download
        before it, and raises DownloadAbandoned, without starting, when
        ``stop`` was raised meanwhile (its client went away, or the page
        closed). Inside, the simulations that ``point_for_download``,
        ``baseline_point`` and ``sweep_for_download`` run stop when ``stop``
        is raised."""
        self._download_flags.add(stop)
        try:
            if self.closed:
                stop.set()
            async with self._download_turns:
                if stop.is_set():
                    raise DownloadAbandoned("the download was abandoned")
                self._download_stop = stop
                try:
                    yield
                finally:
                    self._download_stop = None
        finally:
            self._download_flags.discard(stop)

    def _download_flag(self) -> threading.Event:
        """The stop flag of the download whose turn it is (raised already when the page has closed)."""
        stop = self._download_stop if self._download_stop is not None else threading.Event()
        if self.closed:
            stop.set()
        return stop

    def _simulate_for_download(self, deck: Deck, speed: float | None) -> Callable[[], Run]:
        """A download's simulation of ``deck`` (at ``speed``, or its whole
        sweep), stopped by the stop flag of the download whose turn it is."""
        stop = self._download_flag()

        def work() -> Run:
            try:
                if speed is None:
                    return simulate(deck, cancel=stop)
                return simulate_point(deck, speed, stop)
            except Cancelled:
                raise DownloadAbandoned("the download was abandoned") from None

        return work

    async def point_for_download(self) -> Run:
        """The operating point of the current deck and speed, simulated when the page's last one is older."""
        run = self.point_run
        if run is not None and run.deck == self.deck and float(run.speeds[0]) == self.speed:
            return run
        return await self.run_long(self._simulate_for_download(self.deck, self.speed))

    async def baseline_point(self) -> Run | None:
        baseline = self.baseline
        if baseline is None:
            return None
        if self.speed not in baseline.points:
            work = self._simulate_for_download(baseline.deck, self.speed)
            baseline.points[self.speed] = await self.run_long(work)
        return baseline.points[self.speed]

    async def points_for_download(self) -> tuple[Run, Run | None]:
        """The operating point of the current deck and speed and the
        baseline's at that speed (None without a baseline): each the page's
        own when it has it; when both must be simulated, they run together
        in one ``simulate_many`` call, stopped with the download."""
        run, baseline, deck, speed = self.point_run, self.baseline, self.deck, self.speed
        have = run is not None and run.deck == deck and float(run.speeds[0]) == speed
        if baseline is None or speed in baseline.points or have or baseline.deck == deck:
            return await self.point_for_download(), await self.baseline_point()
        stop = self._download_flag()

        def work() -> list[Run]:
            try:
                return simulate_points([deck, baseline.deck], speed, stop)
            except Cancelled:
                raise DownloadAbandoned("the download was abandoned") from None

        point, base = await self.run_long(work)
        baseline.points[speed] = base
        return point, base

    # -- the sweep ------------------------------------------------------------------

    def start_sweep(self) -> None:
        """Runs the current deck's whole sweep once the one still running
        (cancelled now) has stopped."""
        if self.sweep_job is not None:
            self.sweep_job.cancelled.set()
        job = SweepJob(next(self._jobs))
        self.sweep_job = job
        self._sweep_task = asyncio.get_running_loop().create_task(
            self._run_sweep(job, self.deck, self.version, self._sweep_task)
        )

    def cancel_sweep(self) -> None:
        if self.sweep_job is not None:
            self.sweep_job.cancelled.set()

    def _progress(self, job: SweepJob, phase: str, of: int | None = None) -> Callable[[float, float], None]:
        """What a run calls on its worker thread after each speed: the page
        hears the count of speeds done in ``phase`` (of ``of`` when known)
        and the last speed's power."""
        loop = asyncio.get_running_loop()

        def report(speed: float, power: float) -> None:
            job.speeds_done += 1
            message = {
                "type": "progress",
                "job": job.number,
                "phase": phase,
                "done": job.speeds_done,
                **({"of": of} if of is not None else {}),
                "speed_hz": float(speed),
                "power_w": views.finite(power),
            }
            loop.call_soon_threadsafe(self.send, message)

        return report

    def _waiting(self, job: SweepJob, phase: str) -> Callable[[], None]:
        """Tells the page that ``phase`` of its sweep waits for other pages' long work."""
        return lambda: self.send({"type": "waiting", "job": job.number, "phase": phase})

    async def _job_step(self, job: SweepJob, work: Awaitable[T], failed: str, phase: str | None = None) -> T | None:
        """What ``work``, a step of the sweep's job, gives; None when it was
        cancelled or failed, which the page hears ("sweep-cancelled" of
        ``phase``, or "sweep-error": ``failed`` and why). Either way the job
        is no longer the page's running one."""
        try:
            return await work
        except (SweepCancelled, Cancelled):
            self.send({"type": "sweep-cancelled", "job": job.number, **({"phase": phase} if phase else {})})
        except Exception as error:  # every failure reaches the page
            self.send({"type": "sweep-error", "job": job.number, "message": f"{failed}: {error}"})
        finally:
            if self.sweep_job is job:
                self.sweep_job = None
        return None

    async def _sweep(self, job: SweepJob, deck: Deck, phase: str) -> Run:
        progress = self._progress(job, phase)
        try:
            run = await self.run_long(
                lambda: simulate(deck, progress=progress, cancel=job.cancelled), waiting=self._waiting(job, phase)
            )
        except Cancelled:
            raise SweepCancelled() from None
        if job.cancelled.is_set():
            raise SweepCancelled()
        return run

    async def _sweeps(self, job: SweepJob, deck: Deck) -> Run:
        """The deck's sweep (the last one again when it is of this deck),
        and the baseline's when it has none yet."""
        if job.cancelled.is_set():
            raise SweepCancelled()
        reuse = self.sweep_run is not None and self.sweep_run.deck == deck
        run = self.sweep_run if reuse else await self._sweep(job, deck, "design")
        assert run is not None
        baseline = self.baseline
        if baseline is not None and baseline.sweep is None:
            job.speeds_done = 0
            baseline.sweep = run if baseline.deck == deck else await self._sweep(job, baseline.deck, "baseline")
        return run

    async def _run_sweep(self, job: SweepJob, deck: Deck, version: int, before: asyncio.Task[None] | None) -> None:
        started = time.perf_counter()
        self.send({"type": "sweep-start", "job": job.number, "expected_end_hz": self.last_sweep_end})
        if before is not None:
            await asyncio.wait([before])  # the page's sweep before this one, cancelled, stops first
        run = await self._job_step(job, self._sweeps(job, deck), "the sweep failed")
        if run is None:
            return
        if self.sweep_run is not run:
            self.brake_table = None
        self.sweep_run = run
        self.sweep_version = version
        self.last_sweep_end = float(run.speeds[-1])
        self.send_sweep(job.number, time.perf_counter() - started)
        if self.losses is not None:
            await self._run_brake(job, run)

    async def _brake(self, job: SweepJob, run: Run, losses: Losses, speeds: list[float]) -> Any:
        """brake()'s table of the run's deck with the losses at the speeds it
        spaces over the run's sweep (``speeds``, as ``default_speeds`` gives
        them), each speed reported as it is done; None when the losses do not suit
        this deck (friction negative or too large at one of its speeds),
        which the page hears as it hears an upload refused: the file stays
        open, for a deck it suits."""
        progress = self._progress(job, "brake", of=len(speeds))

        def report(speed: float, power: float) -> None:
            if job.cancelled.is_set():
                raise SweepCancelled()
            progress(speed, power)

        try:
            return await self.run_long(
                # The sweep's own speeds start each fixed point: brake takes its default speeds of it.
                lambda: brake(run.deck, losses, sweep=run, progress=report, cancel=job.cancelled),
                waiting=self._waiting(job, "brake"),
            )
        except LossesError as error:
            where = f"{error.key}: " if error.key else ""
            message = f"{self.losses_name} cannot give brake power for this deck ({where}{error.reason})"
            self.losses_refusal = (run.deck, losses, message)
            self.send({"type": "losses-refused", "job": job.number, "message": message})
            return None

    async def _run_brake(self, job: SweepJob, run: Run) -> None:
        """Brake power of the sweep's deck with the page's losses, at about 30
        speeds up to the sweep's last, each reported as it is done."""
        losses = self.losses
        assert losses is not None
        speeds = default_speeds(int(round(run.speeds[-1])))
        if self.sweep_job is not None or job.cancelled.is_set():
            return  # a newer sweep runs, or this one was cancelled
        self.sweep_job = job
        job.speeds_done = 0
        table = await self._job_step(job, self._brake(job, run, losses, speeds), "brake power failed", "brake")
        if table is None:
            return
        if self.sweep_run is not run or self.losses is not losses:
            return  # the page has moved on
        self.brake_table = table
        self.send_brake(job.number)

    def sweep_and_baseline_unit(self, run: Run) -> tuple[Run | None, tuple[str, float]]:
        """The baseline's sweep (None without one) and the power unit that
        the sweep and the baseline's are drawn in together."""
        base = self.baseline.sweep if self.baseline is not None else None
        return base, views.sweep_power_unit([run] + ([base] if base is not None else []))

    def send_brake(self, job: int = 0) -> None:
        run = self.sweep_run
        if run is None or self.brake_table is None:
            return
        _, unit = self.sweep_and_baseline_unit(run)
        self.send(
            {
                "type": "brake",
                "job": job,
                "version": self.sweep_version,
                "brake": views.brake_view(self.brake_table, run.deck, self.losses_name, unit, self.losses),
            }
        )

    def send_sweep(self, job: int = 0, seconds: float | None = None) -> None:
        """The last sweep's curves (and the baseline's), for the page to draw."""
        run = self.sweep_run
        if run is None:
            return
        base, unit = self.sweep_and_baseline_unit(run)
        self.send(
            {
                "type": "sweep",
                "job": job,
                "version": self.sweep_version,
                "seconds": seconds,
                "sweep": views.sweep_view(run, unit),
                "baseline": views.sweep_view(base, unit) if base is not None else None,
            }
        )

    async def sweep_for_download(self) -> Run:
        """The current deck's sweep: the last one when it is of this deck, else simulated now."""
        run = self.sweep_run
        if run is not None and run.deck == self.deck:
            return run
        return await self.run_long(self._simulate_for_download(self.deck, None))

    # -- messages from the page ------------------------------------------------------

    def receive(self, message: Any) -> None:
        """One message from the page; one it cannot mean is answered with an error message."""
        if not isinstance(message, dict) or not isinstance(message.get("type"), str):
            self.error("the page sent a message the server does not understand")
            return
        kind = message["type"]
        if kind == "edit":
            self.edit(message.get("name"), message.get("text"))
        elif kind == "speed":
            self.request_point(message.get("text"))
        elif kind == "sweep":
            self.start_sweep()
        elif kind == "cancel":
            self.cancel_sweep()
        elif kind == "baseline":
            self.keep_baseline(bool(message.get("keep")))
        else:
            self.error(f"the page sent a message of unknown kind {kind!r}")
