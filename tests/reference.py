"""Plain numpy versions of the native callables, as the plain Python code would be written:
the tests hold the module to them and the benchmarks time against them.

    sys.path.insert(0, "<checkout>/tests"); import reference
"""

import numpy as np

# numpy 1.19's dot (the last numpy for Python 3.6, through its OpenBLAS) rounds a few sums of
# products differently in the last bit from numpy 2 and the engines: comparisons that hold a
# rounded or exact sum to numpy's hold from numpy 2 on.
DOT_ROUNDS_AS_ENGINE = np.lib.NumpyVersion(np.__version__) >= "2.0.0"


def np_pca(model, Data_origin):
    """The evaluation as plain numpy code: one numpy.dot pair per sample."""
    Data = Data_origin - model["Train_X_mean"]
    Data = Data / model["Train_X_std"]
    featValue = np.array(model["featValue"])
    k = model["K"]
    featVec = np.array(model["featVec"])
    selectVec = model["selectVec"]
    selectVec = featVec[:, 0:k]
    numbel_variable = featValue.shape[0]
    C_ = np.eye(numbel_variable) - np.dot(selectVec, selectVec.T)
    SPE_list = []
    for i in range(Data.shape[0]):
        Y = Data[i, :]
        SPE_list.append(np.dot(np.dot(Y, C_), Y.T))
    paraState = np.zeros(np.shape(Data_origin))
    finalData = np.dot(np.dot(Data, selectVec), selectVec.T)
    reconData = np.multiply(finalData, model["Train_X_std"]) + model["Train_X_mean"]
    errorData = Data_origin - reconData
    R = 0
    for index in range(reconData.shape[1]):
        vector1 = Data_origin[:, index]
        vector2 = reconData[:, index]
        R += np.dot(vector1, vector2) / (
            np.sqrt(np.sum(np.square(vector1))) * np.sqrt(np.sum(np.square(vector2)))
        )
    R /= reconData.shape[1]
    return {
        "sampleData": np.transpose(Data_origin).tolist(),
        "reconData": np.around(np.transpose(reconData), 3).tolist(),
        "errorData": np.around(np.transpose(errorData), 3).tolist(),
        "R": float(np.around(R, 3)),
        "SPE": np.around(np.array(SPE_list), 3).tolist(),
        "paraState": np.transpose(paraState).tolist(),
    }


def plant(m, seed):
    """m correlated measurements driven by a few latent factors, in engineering units: a
    function of n giving n samples."""
    rng = np.random.default_rng(seed)
    factors = max(2, m // 8)
    weights = rng.normal(size=(factors, m))
    level = rng.uniform(1, 500, size=m)
    spread = rng.uniform(0.1, 20, size=m)
    return lambda n: (
        level + spread * (rng.normal(size=(n, factors)) @ weights + 0.3 * rng.normal(size=(n, m)))
    )


def np_model(x):
    """A model object of the samples x, the plain numpy way: population standard deviations
    (ddof 0), eigenvectors of the correlation matrix, K for 85 % of the variance."""
    mean, std = x.mean(axis=0), x.std(axis=0)
    values, vectors = np.linalg.eigh(np.corrcoef(x, rowvar=False))
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    k = int(np.searchsorted(np.cumsum(values) / values.sum(), 0.85) + 1)
    return {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "K": k,
        "featVec": vectors.tolist(),
        "selectVec": vectors[:, :k].tolist(),
    }


def np_min_pos(X):
    M = np.max(X)
    X[X <= 0] = M
    m = np.min(X)
    where = np.where(X == m)
    min_i = where[0]
    min_j = where[1]
    if m < 0:
        m = 0
    return m, min_i, min_j


def np_lars(X, Y, D, DIAG, t, limit_line, lamuta):
    n, m = X.shape
    beta = np.zeros((1, m))
    A = []
    N_Co_added = 0
    mse = []
    for k in range(m):
        ero = Y - beta[-1, :]
        c = np.dot(np.dot(np.dot(D, DIAG), D.T), ero)
        C = np.max(np.abs(c))
        mse.append(np.dot(np.dot(np.dot(np.dot(ero.T, D), DIAG), D.T), ero))
        if mse[k] < limit_line:
            break
        if k == 0:
            addTndex = np.where(np.abs(c) == C)[0][0]
        A.append(addTndex)
        N_Co_added += 1
        A_c = [i for i in range(m) if i not in A]
        num_Zero_Coeff = len(A_c)
        s_A = np.diag(np.sign(c[A]))
        X_A = np.dot(X[:, A], s_A)
        G_A = np.dot(X_A.T, X_A)
        inv_GA = np.linalg.pinv(G_A)
        s = np.ones((len(A), 1))
        A_A = 1 / np.sqrt(np.dot(np.dot(s.T, inv_GA), s))
        w_A = np.dot(A_A * inv_GA, s)
        u_A = np.dot(X_A, w_A)
        a = np.dot(X.T, u_A)
        if N_Co_added == m - 1:
            gamma = C / A_A
        else:
            gamma_Test = np.zeros((num_Zero_Coeff, 2))
            for j in range(num_Zero_Coeff):
                j_p = A_c[j]
                gamma_Test[j, 0] = ((C - c[j_p]) / (A_A - a[j_p]))[0, 0]
                gamma_Test[j, 1] = ((C + c[j_p]) / (A_A + a[j_p]))[0, 0]
            gamma, min_i, min_j = np_min_pos(gamma_Test)
            addTndex = A_c[np.min(min_i)]
        beta_temp = np.zeros((m, 1))
        beta_temp[A] = beta[k, A].reshape(-1, 1) + np.dot(s_A, gamma * w_A)
        beta = np.vstack((beta, beta_temp.T))
    return beta, mse
