"""Live monitoring: a watcher that keeps every model of a watch file running against the
historian, its state in SQLite, alerts on episodes, and a dashboard over that state.

    kelvane-watch WATCH.json --state DIR --config config.py [--dashboard 127.0.0.1:8050]
    kelvane-watch dashboard --state DIR

state (the database), watchfile (the watch file), cycle (the loop), episodes (episodes across
cycles), alerts (alerts.jsonl and webhooks), dashboard (the pages and the JSON API), replay (a
historian that replays a recording as if it were happening now).
"""
