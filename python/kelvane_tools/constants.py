"""What the module, its deployments and the tools' stand-ins agree on, in one place."""

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"  # the request's windows and the historian's parameters
HISTORIAN_PORT = 9000  # the module always calls this port; only the host is the deployment's
MODELSTORE_PORT = 1433  # SQL Server's usual port, the stand-in's default
LOGIN = "sa"  # the login of the module's model lookups
DATABASE = "alert"  # the database of the model tables
PASSWORD_ENV = "KELVANE_MODELSTORE_PASSWORD"  # where a model-store server takes its password

# The version a request without one asks for, and that `main` reads from Model_CFG.
DEFAULT_VERSION = "v-test"
