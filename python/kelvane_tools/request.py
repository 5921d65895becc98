"""One monitoring request as the tools read it: parsed and checked once.

The document is the one `Kelvane.main` takes: `Model_id`, an optional `version` and
`Test_Data` with `points`, `time` and `interval`. `Request.parse` refuses (RequestError) what
the tools could not evaluate as meant, before any exchange; the document itself travels on
unchanged, so what reaches the module is what the user wrote.
"""

from dataclasses import dataclass
from typing import Any

from .constants import DEFAULT_VERSION
from .diagnosis import RequestError

# The version `main` takes for an absent one; it names the model's current record.


@dataclass(frozen=True)
class Request:
    model_id: Any
    version: Any
    points: tuple
    windows: tuple
    interval: Any
    document: dict

    @classmethod
    def parse(cls, document):
        """The Request of a request document; RequestError naming the member at fault."""
        if isinstance(document, Request):
            return document
        if not isinstance(document, dict):
            raise RequestError("request: the request must be a JSON object")
        if "Model_id" not in document:
            raise RequestError("request: Model_id missing")
        data = document.get("Test_Data")
        if not isinstance(data, dict):
            said = "missing" if data is None else "is not an object"
            raise RequestError(f"request: Test_Data {said}")
        for name in ("points", "time", "interval"):
            if name not in data:
                raise RequestError(f"request: Test_Data.{name} missing")
        points, time = data["points"], data["time"]
        for name, value in (("points", points), ("time", time)):
            if not isinstance(value, str):
                raise RequestError(f"request: Test_Data.{name} is not a text")
        windows = []
        for w, piece in enumerate(time.split(";"), start=1):
            fields = piece.split(",")
            if len(fields) < 2:
                raise RequestError(
                    f"request: window {w} ({piece!r}) has no ',' between start and end"
                )
            windows.append((fields[0], fields[1]))
        return cls(
            model_id=document["Model_id"],
            version=document.get("version", DEFAULT_VERSION),
            points=tuple(points.split(",")),
            windows=tuple(windows),
            interval=data["interval"],
            document=document,
        )

    @staticmethod
    def identity(document):
        """(model id, version, time text or None) of a document, however faulty: what a line
        about its failure names."""
        if isinstance(document, Request):
            return document.model_id, document.version, document.time
        if not isinstance(document, dict):
            return None, DEFAULT_VERSION, None
        data = document.get("Test_Data")
        time = data.get("time") if isinstance(data, dict) else None
        return document.get("Model_id"), document.get("version", DEFAULT_VERSION), time

    @property
    def current(self):
        """Whether `main` looks the record up by id alone (its model's current record)."""
        return self.version == DEFAULT_VERSION

    @property
    def time(self):
        return self.document["Test_Data"]["time"]

    @property
    def pieces(self):
        """The window texts as the historian client cuts them."""
        return self.time.split(";")

    @property
    def start(self):
        """The result's `time`: the request's text before its first ','."""
        return self.time[: self.time.index(",")]

    @property
    def exchanges(self):
        return len(self.points) * len(self.windows)

    @property
    def title(self):
        return f"model {self.model_id} ({self.version}), from {self.start}"
